# Steps of the scripts that install the library and build programs against it
# (tests/tools/install_consumer.cmake, tests/lib/shared_library.cmake).

# run(<step> <command...>): runs the command, stops the script with its output
# when it fails; its standard output is left in last_output.
function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${step} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${step}: ok")
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# pkg_config_consumer(<prefix> <source> <program> [flags...]): builds the program
# by hand with the flags vork.pc under prefix gives (plus flags), and runs it.
function(pkg_config_consumer prefix source program)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  run("pkg-config" pkg-config --cflags --libs vork)
  string(STRIP "${last_output}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  run("build pkg-config consumer" ${CXX_COMPILER} -std=c++17 ${source} ${pc_flags} ${ARGN}
      -o ${program})
  run("run pkg-config consumer" ${program})
endfunction()
