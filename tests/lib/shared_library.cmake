# Builds the library shared (-DBUILD_SHARED_LIBS=ON) from this source tree,
# installs it, checks its soname and that it exports the public API only, then
# builds and runs the consumer program against it with CMake and with pkg-config.
#   -DSOURCE_DIR= -DCONSUMER_DIR= -DWORK_DIR= -DGENERATOR= -DCXX_COMPILER=
foreach(var SOURCE_DIR CONSUMER_DIR WORK_DIR GENERATOR CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

set(build ${WORK_DIR}/build)
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${prefix} ${WORK_DIR}/consumer)

include(${CMAKE_CURRENT_LIST_DIR}/../support/consumer_steps.cmake)

# The build tree is kept between runs, so only a change rebuilds.
run("configure shared" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DBUILD_SHARED_LIBS=ON -DVORK_BENCHMARKS=OFF -DVORK_PYTHON=OFF)
run("build shared" ${CMAKE_COMMAND} --build ${build} --target vork)
run("install shared" ${CMAKE_COMMAND} --install ${build} --component library --prefix ${prefix})

file(GLOB sonames ${prefix}/lib/libvork.so.*)
run("readelf" readelf -d ${prefix}/lib/libvork.so)
if(NOT last_output MATCHES "Library soname: \\[libvork\\.so\\.([0-9]+)\\]")
  message(FATAL_ERROR "no versioned soname:\n${last_output}")
endif()
if(NOT EXISTS ${prefix}/lib/libvork.so.${CMAKE_MATCH_1})
  message(FATAL_ERROR "libvork.so.${CMAKE_MATCH_1} not installed")
endif()

# Every defined dynamic symbol is public API: in namespace vork, not vork::detail;
# no host kernel functions, no standard library code.
run("nm -D" nm -D --defined-only -C ${prefix}/lib/libvork.so)
string(REPLACE "\n" ";" symbols "${last_output}")
set(exported 0)
foreach(line IN LISTS symbols)
  if(line MATCHES "^[0-9a-f]+ A ")  # the version node
    continue()
  endif()
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^[0-9a-f]+ [TtWwVvDdBbRr] vork::" OR line MATCHES " vork::detail::")
    message(FATAL_ERROR "exported but not public API: ${line}")
  endif()
  math(EXPR exported "${exported} + 1")
endforeach()
foreach(needed "vork::decodeFile" "vork::Decoder::nextRow" "vork::encode" "vork::versionString")
  string(FIND "${last_output}" "${needed}" at)
  if(at LESS 0)
    message(FATAL_ERROR "not exported: ${needed}")
  endif()
endforeach()
message(STATUS "${exported} public symbols exported")

run("configure CMake consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer
    -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
run("build CMake consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run("ldd CMake consumer" ldd ${WORK_DIR}/consumer/vork_consumer)
if(NOT last_output MATCHES "libvork\\.so\\.[0-9]+ => ${prefix}")
  message(FATAL_ERROR "the consumer does not load the installed libvork.so:\n${last_output}")
endif()
run("run CMake consumer" ${WORK_DIR}/consumer/vork_consumer)

pkg_config_consumer(${prefix} ${CONSUMER_DIR}/main.cpp ${WORK_DIR}/pc_consumer
    -Wl,-rpath,${prefix}/lib)
