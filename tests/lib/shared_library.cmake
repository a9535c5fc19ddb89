# Builds the library shared (-DBUILD_SHARED_LIBS=ON) from this source tree with
# the tool, installs them with the static library beside, checks the soname, that
# it exports the public APIs only (C++ in namespace vork, C functions vork_*) and
# that the installed tool runs from its prefix (RUNPATH); then builds and runs the
# consumer program against it with CMake and with pkg-config, the C API's users
# (the C test compiled as C, a C++ program of the old standard library ABI), and
# CMake consumers that pick the static or the shared library from the one prefix.
#   -DSOURCE_DIR= -DCONSUMER_DIR= -DWORK_DIR= -DGENERATOR= -DCXX_COMPILER= -DC_COMPILER=
foreach(var SOURCE_DIR CONSUMER_DIR WORK_DIR GENERATOR CXX_COMPILER C_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

set(build ${WORK_DIR}/build)
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${prefix} ${WORK_DIR}/consumer ${WORK_DIR}/static_consumer ${WORK_DIR}/shared_consumer)

include(${CMAKE_CURRENT_LIST_DIR}/../support/consumer_steps.cmake)

# The build tree is kept between runs, so only a change rebuilds.
# The gdk-pixbuf module too, where gdk-pixbuf is installed: a module that links
# the shared library must find it from where it is installed.
execute_process(COMMAND pkg-config --exists gdk-pixbuf-2.0 RESULT_VARIABLE no_gdk_pixbuf)
set(modules "")
set(gdk_pixbuf OFF)
if(no_gdk_pixbuf EQUAL 0)
  set(modules pixbufloader-vork)
  set(gdk_pixbuf ON)
endif()
run("configure shared" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DBUILD_SHARED_LIBS=ON -DVORK_BENCHMARKS=OFF -DVORK_PYTHON=OFF -DVORK_GDK_PIXBUF=${gdk_pixbuf}
    -DVORK_VIPS=OFF -DVORK_QT5=OFF -DVORK_QT6=OFF -DVORK_OCR=OFF)
run("build shared" ${CMAKE_COMMAND} --build ${build} --parallel 4
    --target vork vork_static vork_tool vork_man_pages ${modules})
run("install shared" ${CMAKE_COMMAND} --install ${build} --component library --prefix ${prefix})
run("install tool" ${CMAKE_COMMAND} --install ${build} --component Unspecified --prefix ${prefix})

# The tool finds the library it was installed with, wherever the prefix is.
run("readelf tool" readelf -d ${prefix}/bin/vork)
if(NOT last_output MATCHES "RUNPATH[^\n]*\\$ORIGIN/\\.\\./lib")
  message(FATAL_ERROR "bin/vork has no RUNPATH relative to itself:\n${last_output}")
endif()
run("run installed tool" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${prefix}/bin/vork --version)
if(gdk_pixbuf)
  file(GLOB_RECURSE installed_module ${prefix}/lib*/libpixbufloader-vork.so)
  run("ldd gdk-pixbuf module" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ldd ${installed_module})
  if(NOT last_output MATCHES "libvork\\.so\\.[0-9]+ => ${prefix}/lib/")
    message(FATAL_ERROR "the installed gdk-pixbuf module does not find the installed libvork.so:\n${last_output}")
  endif()
endif()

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
  # The C API: unmangled, so no C++ type in its names.
  if(line MATCHES "^[0-9a-f]+ T vork_[a-z0-9_]+(@@VORK_[0-9]+)?$")
    math(EXPR exported "${exported} + 1")
    continue()
  endif()
  if(NOT line MATCHES "^[0-9a-f]+ [TtWwVvDdBbRr] vork::" OR line MATCHES " vork::detail::")
    message(FATAL_ERROR "exported but not public API: ${line}")
  endif()
  math(EXPR exported "${exported} + 1")
endforeach()
foreach(needed "vork::decodeFile" "vork::Decoder::nextRow" "vork::encode" "vork::versionString"
    "vork::PushDecoder::push" "vork::decodeInto" " vork_probe" " vork_decode_into" " vork_decoder_new"
    " vork_decoder_push" " vork_decoder_finish" " vork_decoder_message" " vork_decoder_free"
    " vork_version" " vork_encode" "vork::unrecoveredRows" "vork::truncationText" " vork_unrecovered_rows"
    " vork_truncation_text")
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

# The C API from C and from C++ of the old ABI, against the shared library alone.
run("build C consumer" ${C_COMPILER} -std=c99 -pedantic-errors ${SOURCE_DIR}/tests/lib/c_api_test.c
    -I${prefix}/include -L${prefix}/lib -lvork -Wl,-rpath,${prefix}/lib -o ${WORK_DIR}/c_consumer)
run("run C consumer" ${WORK_DIR}/c_consumer)
run("build old-ABI consumer" ${CXX_COMPILER} -std=c++17 -D_GLIBCXX_USE_CXX11_ABI=0
    ${SOURCE_DIR}/tests/lib/c_consumer/main.cpp
    -I${prefix}/include -L${prefix}/lib -lvork -Wl,-rpath,${prefix}/lib -o ${WORK_DIR}/abi0_consumer)
run("run old-ABI consumer" ${WORK_DIR}/abi0_consumer)
message(STATUS "${last_output}")

# One prefix, both kinds: the package gives what BUILD_SHARED_LIBS asks for.
run("install static beside" ${CMAKE_COMMAND} --install ${build} --component static-library --prefix ${prefix})
if(NOT EXISTS ${prefix}/lib/libvork.a)
  message(FATAL_ERROR "the static library is not installed beside the shared one")
endif()
foreach(kind static shared)
  if(kind STREQUAL "shared")
    set(shared_libs ON)
  else()
    set(shared_libs OFF)
  endif()
  run("configure ${kind} consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/${kind}_consumer
      -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
      -DBUILD_SHARED_LIBS=${shared_libs})
  run("build ${kind} consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/${kind}_consumer)
  run("ldd ${kind} consumer" ldd ${WORK_DIR}/${kind}_consumer/vork_consumer)
  if(kind STREQUAL "shared" AND NOT last_output MATCHES "libvork\\.so")
    message(FATAL_ERROR "BUILD_SHARED_LIBS=ON did not link libvork.so:\n${last_output}")
  elseif(kind STREQUAL "static" AND last_output MATCHES "libvork\\.so")
    message(FATAL_ERROR "BUILD_SHARED_LIBS=OFF linked libvork.so:\n${last_output}")
  endif()
  run("run ${kind} consumer" ${WORK_DIR}/${kind}_consumer/vork_consumer)
endforeach()
