# Lays out the natives as the jar carries them (stage_resources.cmake), in a
# directory of their own out of the build tree, and has PROBE load the glue
# from there under EMULATOR ('|'-separated): the libdvmovie it loads with it
# must be the one beside it, not the build tree's.
#
#   cmake -DEMULATOR=qemu|-L|sysroot -DPROBE=dvmovie_jni_dlopen -DOUT=dir
#         -DSOVERSION=0 -DNATIVES=platform|glue|lib| -DSTAGE=stage_resources.cmake
#         -P natives_unpacked_test.cmake
cmake_minimum_required(VERSION 3.21)
execute_process(
  COMMAND ${CMAKE_COMMAND} -DOUT=${OUT} -DSOVERSION=${SOVERSION} "-DNATIVES=${NATIVES}"
          -P ${STAGE}
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "stage_resources.cmake failed")
endif()
file(GLOB _dirs LIST_DIRECTORIES true ${OUT}/org/dvmovie/native/*)
list(GET _dirs 0 _dir)
string(RANDOM LENGTH 12 _name)
set(_tmp /tmp/dvmovie-natives-${_name})
file(COPY ${_dir}/ DESTINATION ${_tmp})
string(REPLACE "|" ";" _emulator "${EMULATOR}")
execute_process(
  COMMAND ${_emulator} ${PROBE} ${_tmp}/libdvmovie_jni.so libdvmovie.so.${SOVERSION}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
file(REMOVE_RECURSE ${_tmp} ${OUT})
if(NOT _rc EQUAL 0 OR NOT _out STREQUAL "${_tmp}/libdvmovie.so.${SOVERSION}\n")
  message(FATAL_ERROR "the unpacked glue did not load with the libdvmovie beside it "
                      "(exit status ${_rc}): ${_out}${_err}")
endif()
