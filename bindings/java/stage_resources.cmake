# Lays out what the jar carries besides its classes, each directory with the
# index NativeLoader checks every file against (SHA256SUMS, as sha256sum
# writes it). OUT is emptied first, so nothing stale is packed.
#
#   cmake -DOUT=dir -DTITLES=canned-dir -P stage_resources.cmake
#       OUT/org/dvmovie/canned/: every file of the canned directory
#   cmake -DOUT=dir -DSOVERSION=0 -DNATIVES=platform|glue|lib|http|store,... -P stage_resources.cmake
#       OUT/org/dvmovie/native/<platform>/: libdvmovie_jni.so and the
#       libraries it needs under their soname file names (http and store may
#       be empty or left out)
cmake_minimum_required(VERSION 3.21)

# write_index(DIR): SHA256SUMS over the files of DIR, in name order.
function(write_index dir)
  file(GLOB _files RELATIVE ${dir} ${dir}/*)
  list(SORT _files)
  set(_index "")
  foreach(_f IN LISTS _files)
    # NativeLoader takes plain names only: nothing that could leave the directory.
    if(NOT _f MATCHES "^[A-Za-z0-9._+-]+$" OR _f STREQUAL "SHA256SUMS")
      message(FATAL_ERROR "${dir}/${_f}: the jar can carry plain file names only")
    endif()
    file(SHA256 ${dir}/${_f} _digest)
    string(APPEND _index "${_digest}  ${_f}\n")
  endforeach()
  file(WRITE ${dir}/SHA256SUMS "${_index}")
endfunction()

file(REMOVE_RECURSE ${OUT})

if(DEFINED TITLES)
  set(_dir ${OUT}/org/dvmovie/canned)
  file(MAKE_DIRECTORY ${_dir})
  file(GLOB _titles LIST_DIRECTORIES false ${TITLES}/*)
  foreach(_f IN LISTS _titles)
    get_filename_component(_name ${_f} NAME)
    file(COPY_FILE ${_f} ${_dir}/${_name})
  endforeach()
  write_index(${_dir})
endif()

if(DEFINED NATIVES)
  # NATIVES comes as groups of platform|glue|libdvmovie|libdvmovie_http|
  # libdvmovie_store, split by commas: a list of ours would be split into
  # arguments on its way here.
  string(REPLACE "," ";" _natives "${NATIVES}")
  foreach(_group IN LISTS _natives)
    string(REPLACE "|" ";" _group "${_group}")
    list(GET _group 0 _platform)
    list(GET _group 1 _glue)
    list(GET _group 2 _lib)
    list(LENGTH _group _n)
    set(_http "")
    set(_store "")
    if(_n GREATER 3)
      list(GET _group 3 _http)
    endif()
    if(_n GREATER 4)
      list(GET _group 4 _store)
    endif()
    set(_dir ${OUT}/org/dvmovie/native/${_platform})
    file(MAKE_DIRECTORY ${_dir})
    # COPY_FILE reads through the symlinks of a build tree.
    file(COPY_FILE ${_glue} ${_dir}/libdvmovie_jni.so)
    file(COPY_FILE ${_lib} ${_dir}/libdvmovie.so.${SOVERSION})
    foreach(_companion IN ITEMS http store)
      set(_file ${_${_companion}})
      set(_soname libdvmovie_${_companion}.so.${SOVERSION})
      file(STRINGS ${_glue} _needs REGEX "^libdvmovie_${_companion}\\.so\\.${SOVERSION}$")
      if(_file)
        file(COPY_FILE ${_file} ${_dir}/${_soname})
      elseif(_needs)
        message(FATAL_ERROR "${_glue} needs ${_soname}, "
                            "which its build for ${_platform} does not have")
      endif()
    endforeach()
    # A build tree's libraries find each other (and a cross build's, the
    # sysroot's libraries) through absolute paths of that machine; unpacked
    # from the jar they are to find each other beside them, the rest on the
    # system's library path.
    foreach(_f IN ITEMS libdvmovie_jni.so libdvmovie.so.${SOVERSION} libdvmovie_http.so.${SOVERSION}
                        libdvmovie_store.so.${SOVERSION})
      if(EXISTS ${_dir}/${_f})
        unset(_runpath)
        unset(_rpath)
        file(READ_ELF ${_dir}/${_f} RUNPATH _runpath RPATH _rpath)
        if(_runpath OR _rpath)
          file(RPATH_SET FILE ${_dir}/${_f} NEW_RPATH "$ORIGIN")
        endif()
      endif()
    endforeach()
    write_index(${_dir})
  endforeach()
endif()
