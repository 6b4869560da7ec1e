# A field added as the schema says (README.md, "Adding a field"), tried on
# copies of dvmovie.h and dvmovie_schema.h: a text `trial_text` of dv_detail with
# an accessor and an export key, given as its schema row, its struct member
# and its accessor's declaration, and nothing else.
#  - With all three, the units generated from the schema (the readers, the
#    accessors, the export, release and copy, the client's output) compile.
#  - Without one of them, the schema's header fails to compile, and the
#    compiler's message names the field; a member without a row, which the
#    header cannot name, is named by the field after it, or by its record when
#    it hides in padding.
# Arguments: CXX (the compiler), FLAGS and INCLUDES ("|"-separated: the
# build's C++ flags and yyjson's include directories), SRC (the source tree),
# WORK (a scratch directory).
cmake_minimum_required(VERSION 3.18)

# The compiler's messages in plain ASCII quotes, as the patterns below have them.
set(ENV{LC_ALL} C)

string(REPLACE "|" ";" flags "${FLAGS}")
string(REPLACE "|" ";" includes "${INCLUDES}")
set(include_flags)
foreach(dir IN LISTS includes)
  if(dir)
    list(APPEND include_flags "-I${dir}")
  endif()
endforeach()

file(READ "${SRC}/include/dvmovie.h" header)
file(READ "${SRC}/src/kit/dvmovie_schema.h" schema)

# Inserts `text` after the one match of `anchor` in `var`.
function(insert_after var anchor text)
  # Matches are counted as markers: a match may hold a ";", which would split a
  # list of them.
  string(REGEX REPLACE "${anchor}" "@anchor@" marked "${${var}}")
  string(REGEX MATCHALL "@anchor@" found "${marked}")
  list(LENGTH found n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "'${anchor}' matches ${n} times, not once: "
                        "point schema_fields.cmake at the new place")
  endif()
  string(REGEX REPLACE "(${anchor})" "\\1${text}" out "${${var}}")
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

set(member_anchor "    char \\*extension1;[^\n]*\n")
set(member "    char *trial_text;        /**< A field on trial. */\n")
set(declaration_anchor "DVMOVIE_API const char \\*dvmovie_detail_extension1\\(int32_t i\\);[^\n]*\n")
set(declaration "DVMOVIE_API const char *dvmovie_detail_trial_text(int32_t i); /**< dv_detail::trial_text. */\n")
set(row_anchor "    X##_TEXT\\(extension1,[^\n]*\n")
set(row "    X##_TEXT(trial_text, Y, \"trialText\", AS(\"trialText\"), __VA_ARGS__) \\\\\n")
# An int32 after the last int32 of dv_detail sits in the padding before the
# double on 64-bit targets, where it moves no other member.
set(padded_anchor "    double imdb_rating;")
set(padded_member "    int32_t trial_rank;\n")

# The copies of variant `name`, with the pieces `parts` put in.
function(make_variant name parts)
  set(h "${header}")
  set(s "${schema}")
  if("member" IN_LIST parts)
    insert_after(h "${member_anchor}" "${member}")
  endif()
  if("declaration" IN_LIST parts)
    insert_after(h "${declaration_anchor}" "${declaration}")
  endif()
  if("row" IN_LIST parts)
    insert_after(s "${row_anchor}" "${row}")
  endif()
  if("padded" IN_LIST parts)
    string(REPLACE "${padded_anchor}" "${padded_member}${padded_anchor}" h "${h}")
  endif()
  set(dir "${WORK}/${name}")
  file(REMOVE_RECURSE "${dir}")
  file(WRITE "${dir}/dvmovie.h" "${h}")
  file(WRITE "${dir}/dvmovie_schema.h" "${s}")
  file(WRITE "${dir}/probe.cpp" "#include \"dvmovie_schema.h\"\n")
endfunction()

# Compiles `units` of variant `name` (copied beside its headers, so that their
# quoted includes find the copies), all at once; gives whether all compiled,
# and the messages.
function(compile name units ok_var output_var)
  set(dir "${WORK}/${name}")
  set(commands)
  foreach(unit IN LISTS units)
    get_filename_component(base "${unit}" NAME)
    if(NOT EXISTS "${dir}/${base}")
      configure_file("${unit}" "${dir}/${base}" COPYONLY)
    endif()
    list(APPEND commands COMMAND ${CXX} ${flags} -std=c++17 -fsyntax-only -Wall -Wextra -Werror
         -fno-exceptions -fno-rtti -I${dir} -I${SRC}/src -I${SRC}/src/kit -I${SRC}/tools ${include_flags}
         ${dir}/${base})
  endforeach()
  # The commands of one call run side by side; none reads its input.
  execute_process(${commands} RESULTS_VARIABLE codes OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(ok TRUE)
  foreach(code IN LISTS codes)
    if(NOT code EQUAL 0)
      set(ok FALSE)
    endif()
  endforeach()
  set(${ok_var} ${ok} PARENT_SCOPE)
  set(${output_var} "${out}" PARENT_SCOPE)
endfunction()

set(failures "")

make_variant(complete "row;member;declaration")
compile(complete "${SRC}/src/dvmovie_parse.cpp;${SRC}/src/dvmovie_api_results.cpp;${SRC}/src/dvmovie_api_json.cpp;${SRC}/src/dvmovie_util_records.cpp;${SRC}/tools/dvmovie_cli_output.cpp" ok out)
if(NOT ok)
  string(APPEND failures "the row, the member and the declaration do not suffice:\n${out}\n")
endif()

# variant, the pieces it has, what the compiler must say
set(cases
  "no_declaration|row,member|dvmovie_detail_trial_text' was not declared|undeclared identifier 'dvmovie_detail_trial_text'"
  "no_member|row,declaration|'trial_text' is not a member of 'dv_detail'|no member named 'trial_text' in 'dv_detail'"
  "no_row|member,declaration|dv_detail::logo_base64 is not where its row puts it"
  "no_row_padded|padded|dv_detail has a member without a row|dv_detail::imdb_rating is not where its row puts it")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(POP_FRONT c name parts)
  string(REPLACE "," ";" parts "${parts}")
  list(JOIN c "|" expected)
  make_variant(${name} "${parts}")
  compile(${name} "${WORK}/${name}/probe.cpp" ok out)
  if(ok)
    string(APPEND failures "${name}: compiles, where it must fail\n")
  elseif(NOT out MATCHES "${expected}")
    string(APPEND failures "${name}: fails without saying '${expected}':\n${out}\n")
  else()
    message(STATUS "${name}: fails, saying '${CMAKE_MATCH_0}'")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "a field needs its row, its member and its declaration, and no more")
