# Installs the build into a fresh prefix, then configures, builds and runs the
# consumer project against the installed package only.
#   -DSOURCE_DIR= -DBUILD_DIR= -DCONSUMER_DIR= -DWORK_DIR= -DGENERATOR= -DCXX_COMPILER= [-DLINK_FLAGS=]
foreach(var SOURCE_DIR BUILD_DIR CONSUMER_DIR WORK_DIR GENERATOR CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/../support/consumer_steps.cmake)

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
include(GNUInstallDirs)
foreach(installed include/vork/vork.h lib/libvork.a lib/cmake/vork/vorkConfig.cmake
    lib/pkgconfig/vork.pc bin/vork
    ${CMAKE_INSTALL_MANDIR}/man1/vork.1 ${CMAKE_INSTALL_MANDIR}/man1/vork-convert.1
    ${CMAKE_INSTALL_MANDIR}/man1/vork-check.1
    ${CMAKE_INSTALL_DATADIR}/bash-completion/completions/vork)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

# The viewers' pieces, where the build has them: the gdk-pixbuf module under
# gdk-pixbuf's own module folder, the MIME type and the thumbnailer entry.
if(EXISTS ${BUILD_DIR}/viewers/gdk-pixbuf/loaders)
  foreach(installed ${CMAKE_INSTALL_DATADIR}/mime/packages/vork.xml
      ${CMAKE_INSTALL_DATADIR}/thumbnailers/vork.thumbnailer)
    if(NOT EXISTS ${prefix}/${installed})
      message(FATAL_ERROR "not installed: ${installed}")
    endif()
  endforeach()
  file(GLOB_RECURSE loader_modules ${prefix}/lib*/libpixbufloader-vork.so)
  if(NOT loader_modules MATCHES "/gdk-pixbuf-2.0/[^/]+/loaders/libpixbufloader-vork.so$")
    message(FATAL_ERROR "the gdk-pixbuf loader is not in a loaders folder of gdk-pixbuf: '${loader_modules}'")
  endif()
endif()

# The package ships the library and nothing of the tests: no unnamespaced C++
# symbol, no global C symbol of ours, no stand-in kernel.
file(GLOB installed_archives ${prefix}/lib/*.a)
run("check installed symbols" ${SOURCE_DIR}/scripts/check-symbols.sh ${installed_archives})
message(STATUS "${last_output}")

# The library needs no other library: no libtiff symbol wanted by any of its
# objects, none named by its package files, and no archive layer installed.
run("undefined symbols" nm -u --format=just-symbols ${prefix}/lib/libvork.a)
if(last_output MATCHES "(^|\n)_?TIFF")
  message(FATAL_ERROR "libvork.a wants libtiff")
endif()
file(READ ${prefix}/lib/pkgconfig/vork.pc pc_text)
file(READ ${prefix}/lib/cmake/vork/vorkConfig.cmake config_text)
if(pc_text MATCHES "tiff" OR config_text MATCHES "TIFF")
  message(FATAL_ERROR "the package names libtiff:\n${pc_text}\n${config_text}")
endif()
if(EXISTS ${prefix}/include/vork/page.h OR EXISTS ${prefix}/include/vork/archive.h)
  message(FATAL_ERROR "headers of the archive layer are installed")
endif()

run("configure consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build
    -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run("build consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run("run consumer" ${WORK_DIR}/build/vork_consumer)
message(STATUS "${last_output}")
run("run installed tool" ${prefix}/bin/vork --version)
# The installed tool finds its PDF module (lib/vork/vork-pdf.so) and writes a PDF.
run("installed tool writes a PDF" ${prefix}/bin/vork decode --overwrite ${SOURCE_DIR}/samples/sample.vork
    ${WORK_DIR}/sample.pdf)
file(READ ${WORK_DIR}/sample.pdf pdf_start LIMIT 5 HEX)
if(NOT pdf_start STREQUAL "255044462d")  # %PDF-
  message(FATAL_ERROR "the installed tool wrote no PDF")
endif()

# The same program built by hand with pkg-config: libvork.a holds all it needs.
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
pkg_config_consumer(${prefix} ${CONSUMER_DIR}/main.cpp ${WORK_DIR}/pc_consumer ${link_flags})

# The Python package, where Debian's Python looks under this prefix (for /usr/local,
# lib/python3.X/dist-packages is on its default path).
file(GLOB python_dirs ${prefix}/lib/python3*/dist-packages/vork)
if(python_dirs)
  list(GET python_dirs 0 python_dir)
  get_filename_component(site_dir ${python_dir} DIRECTORY)
  run("installed Python package" ${CMAKE_COMMAND} -E env PYTHONPATH=${site_dir}
      /usr/bin/python3 -c "import vork, vork.pillow, vork.cluster, numpy; \
d = vork.encode(numpy.eye(9, dtype=bool)); \
assert (vork.decode(d)['pixels'] == numpy.eye(9, dtype=bool)).all(); print(vork.__version__)")
endif()

# The man pages are the tool's own help texts; the completion script offers the
# subcommands and each one's options.
file(READ ${prefix}/${CMAKE_INSTALL_MANDIR}/man1/vork-convert.1 page)
if(NOT page MATCHES "skip\\\\-existing")
  message(FATAL_ERROR "vork-convert.1 lacks --skip-existing:\n${page}")
endif()
# Lines, not semicolons: the argument passes through a CMake list.
run("complete" bash -c "source '${prefix}/${CMAKE_INSTALL_DATADIR}/bash-completion/completions/vork'
  COMP_WORDS=(vork c)
  COMP_CWORD=1
  _vork
  echo \"\${COMPREPLY[*]}\"
  COMP_WORDS=(vork convert --sk)
  COMP_CWORD=2
  _vork
  echo \"\${COMPREPLY[*]}\"
  COMP_WORDS=(vork decode --dpi a)
  COMP_CWORD=3
  _vork
  echo \"\${COMPREPLY[*]}\"")
if(NOT last_output STREQUAL "check convert\n--skip-existing\nauto\n")
  message(FATAL_ERROR "completion offered:\n${last_output}")
endif()
