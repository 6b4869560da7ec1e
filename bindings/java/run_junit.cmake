# Runs one JUnit 5 test class through the console launcher, in a JVM under
# -Xcheck:jni, and fails when a test fails or the JVM printed a warning:
# -Xcheck:jni reports a misused JNI call ("WARNING in native method: ...",
# "WARNING: JNI local refs ...") without failing the program.
#
#   cmake -DJAVA=java -DCONSOLE=junit-platform-console-standalone.jar
#         -DCLASSPATH=a.jar:b.jar -DCLASS=org.dvmovie.SomeTest
#         -DJVM_ARGS=-Dx=1|-Dy=2 -P run_junit.cmake
string(REPLACE "|" ";" _jvm_args "${JVM_ARGS}")
execute_process(
  COMMAND ${JAVA} -Xcheck:jni -Xmx2g ${_jvm_args} -jar ${CONSOLE}
          --disable-banner --fail-if-no-tests --details=tree --disable-ansi-colors
          --class-path ${CLASSPATH} --select-class ${CLASS}
  RESULT_VARIABLE _rc
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err)
message("${_out}")
if(_err)
  message("${_err}")
endif()
string(REGEX MATCHALL "[^\n]*WARNING[^\n]*" _warnings "${_out}\n${_err}")
if(_warnings)
  string(REPLACE ";" "\n" _warnings "${_warnings}")
  message(FATAL_ERROR "${CLASS}: the JVM warned:\n${_warnings}")
endif()
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${CLASS}: failed (exit status ${_rc})")
endif()
