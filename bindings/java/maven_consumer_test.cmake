# A Maven project that depends on org.dvmovie:dvmovie:VERSION, built offline:
# the artifact comes from a local repository filled by maven_install.cmake,
# Maven's plugins from Debian's repository (DEBIAN_REPO, read as a file://
# repository, which -o allows with aether.offline.protocols=file). The program
# it compiles then runs on the jar the repository holds, with nothing else.
#
#   cmake -DMVN=mvn -DJAVA=java -DDEBIAN_REPO=/usr/share/maven-repo -DWORK=dir
#         -DINSTALL_SCRIPT=maven_install.cmake -DPOM=.. -DJAR=.. -DSOURCES=..
#         -DJAVADOC=.. -DVERSION=0.1.0 -P maven_consumer_test.cmake
cmake_minimum_required(VERSION 3.21)
file(REMOVE_RECURSE ${WORK})
set(_repo ${WORK}/repository)
# The reference pages are built by their own target: installed when they are there.
if(NOT EXISTS "${JAVADOC}")
  set(JAVADOC "")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -DREPO=${_repo} -DVERSION=${VERSION} -DPOM=${POM} -DJAR=${JAR}
          -DSOURCES=${SOURCES} -DJAVADOC=${JAVADOC} -P ${INSTALL_SCRIPT}
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "maven_install.cmake failed")
endif()

file(WRITE ${WORK}/settings.xml "<settings>
  <localRepository>${_repo}</localRepository>
  <offline>true</offline>
  <profiles><profile><id>debian</id>
    <repositories><repository><id>debian</id><url>file://${DEBIAN_REPO}</url></repository></repositories>
    <pluginRepositories><pluginRepository><id>debian</id><url>file://${DEBIAN_REPO}</url></pluginRepository></pluginRepositories>
  </profile></profiles>
  <activeProfiles><activeProfile>debian</activeProfile></activeProfiles>
</settings>
")
# The plugins pinned to the versions Debian packages.
file(WRITE ${WORK}/app/pom.xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<project xmlns=\"http://maven.apache.org/POM/4.0.0\">
  <modelVersion>4.0.0</modelVersion>
  <groupId>example</groupId>
  <artifactId>app</artifactId>
  <version>1</version>
  <properties>
    <maven.compiler.release>8</maven.compiler.release>
    <project.build.sourceEncoding>UTF-8</project.build.sourceEncoding>
  </properties>
  <dependencies>
    <dependency>
      <groupId>org.dvmovie</groupId>
      <artifactId>dvmovie</artifactId>
      <version>${VERSION}</version>
    </dependency>
  </dependencies>
  <build><pluginManagement><plugins>
    <plugin><artifactId>maven-resources-plugin</artifactId><version>3.3.0</version></plugin>
    <plugin><artifactId>maven-compiler-plugin</artifactId><version>3.10.1</version></plugin>
  </plugins></pluginManagement></build>
</project>
")
file(WRITE ${WORK}/app/src/main/java/App.java "import org.dvmovie.BasicRecord;
import org.dvmovie.Dvmovie;

public class App {
    public static void main(String[] args) {
        Dvmovie.useBundledTitles();
        BasicRecord r = Dvmovie.getBasic(\"tt0068646\");
        System.out.println(r.title() + \" (\" + r.year() + \")\");
    }
}
")

execute_process(
  COMMAND ${MVN} --batch-mode --quiet --offline -Dstyle.color=never
          -Daether.offline.protocols=file -s ${WORK}/settings.xml compile
  WORKING_DIRECTORY ${WORK}/app
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "mvn compile failed (exit status ${_rc}):\n${_out}")
endif()

set(_artifact ${_repo}/org/dvmovie/dvmovie/${VERSION}/dvmovie-${VERSION})
foreach(_f ${_artifact}.pom ${_artifact}.jar ${_artifact}-sources.jar)
  if(NOT EXISTS ${_f})
    message(FATAL_ERROR "not in the repository: ${_f}")
  endif()
endforeach()
execute_process(
  COMMAND ${JAVA} -cp ${_artifact}.jar:${WORK}/app/target/classes App
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0 OR NOT _out STREQUAL "The Godfather (1972)\n" OR _err)
  message(FATAL_ERROR "App on the repository's jar (exit status ${_rc}):\n${_out}${_err}")
endif()
message(STATUS "a Maven build resolved org.dvmovie:dvmovie:${VERSION} offline; its program ran")
file(REMOVE_RECURSE ${WORK})
