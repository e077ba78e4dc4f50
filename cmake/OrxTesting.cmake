# orx_add_qtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [PORT_LOCK name])
# Builds a Qt Test executable and registers it with CTest. Every run gets a fresh
# configuration folder (PROGRAMDATA) and TMPDIR (local socket names) from the launcher and,
# where the machine allows it, a network namespace of its own. Where it does not, tests with the
# same PORT_LOCK (a fixed port they listen on) never run at once, whatever the job count.
set(ORX_TEST_LAUNCHER ${CMAKE_SOURCE_DIR}/tests/support/run-isolated)

function(orx_add_qtest name)
  cmake_parse_arguments(T "" "TIMEOUT;PORT_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # Only a bound for a test that hangs: a loaded machine makes tests slower, never red.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 900)
  endif()
  set(env "ORX_BIN_DIR=${CMAKE_BINARY_DIR}/bin;ORX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_PORT_LOCK)
    list(APPEND env "ORX_TEST_PORT_LOCK=${T_PORT_LOCK}")
  endif()
  add_test(NAME ${name} COMMAND ${ORX_TEST_LAUNCHER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
endfunction()

# Adds every direct or nested sub-folder of the current folder that has its own CMakeLists.txt
# and whose parent folder has none, so areas can be added without editing a shared list.
function(orx_add_subdirectories)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  set(added "")
  foreach(f IN LISTS lists)
    get_filename_component(dir ${f} DIRECTORY)
    set(nested FALSE)
    foreach(a IN LISTS added)
      string(FIND "${dir}/" "${a}/" pos)
      if(pos EQUAL 0)
        set(nested TRUE)
      endif()
    endforeach()
    if(NOT nested)
      add_subdirectory(${dir})
      list(APPEND added ${dir})
    endif()
  endforeach()
endfunction()
