# Installs org.dvmovie:dvmovie into a local Maven repository: the files where
# Maven's install plugin puts them, so that Maven (and Gradle's mavenLocal())
# resolves them by their coordinates. Needs no Maven itself.
#
#   cmake -DREPO=~/.m2/repository -DVERSION=0.1.0 -DPOM=pom.xml -DJAR=dvmovie.jar
#         [-DSOURCES=sources.jar] [-DJAVADOC=javadoc.jar] -P maven_install.cmake
cmake_minimum_required(VERSION 3.21)
foreach(_v REPO VERSION POM JAR)
  if(NOT ${_v})
    message(FATAL_ERROR "maven_install.cmake: -D${_v}= is missing")
  endif()
endforeach()
set(_dir ${REPO}/org/dvmovie/dvmovie/${VERSION})
set(_base ${_dir}/dvmovie-${VERSION})
file(MAKE_DIRECTORY ${_dir})
file(COPY_FILE ${POM} ${_base}.pom)
file(COPY_FILE ${JAR} ${_base}.jar)
foreach(_classifier sources javadoc)
  string(TOUPPER ${_classifier} _v)
  if(NOT "${${_v}}" STREQUAL "")
    file(COPY_FILE ${${_v}} ${_base}-${_classifier}.jar)
  endif()
endforeach()
message(STATUS "org.dvmovie:dvmovie:${VERSION} installed in ${REPO}")
