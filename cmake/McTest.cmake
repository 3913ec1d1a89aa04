# mc_add_test(NAME LABELS label...
#             [SOURCES file...] [LIBS target...] [DEFINES def...] [INCLUDES dir...] [OPTIONS flag...]
#             [PREFIX text] [DISCOVERY_TIMEOUT secs] [COMMAND arg...] [PROPERTIES prop value...])
#
# The one way a test joins the suite. With SOURCES, NAME is a test executable; without
# COMMAND each of its GoogleTest cases becomes a CTest test (PREFIX before the case
# names). With COMMAND, NAME is one CTest test that runs the command.
#
# CTest runs tests in parallel. Tests labelled desktop share the one test desktop of
# scripts/with-desktop (focus, pointer, clipboard, windows, the session bus and the
# keyring's stored item), so they hold the lock "desktop" and run one at a time while
# the rest run beside them.
#
# Each label has a build target tests_<label> holding the executables of its tests
# and the targets a COMMAND names as $<TARGET_FILE:...>, so that a stage that runs
# only some labels builds only what those need.
function(mc_add_test name)
  cmake_parse_arguments(T "" "PREFIX;DISCOVERY_TIMEOUT"
                        "LABELS;SOURCES;LIBS;DEFINES;INCLUDES;OPTIONS;COMMAND;PROPERTIES" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "mc_add_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_LABELS)
    message(FATAL_ERROR "mc_add_test(${name}): LABELS is required (unit or desktop)")
  endif()
  if(NOT T_SOURCES AND NOT T_COMMAND)
    message(FATAL_ERROR "mc_add_test(${name}): needs SOURCES, COMMAND or both")
  endif()
  set(props ${T_PROPERTIES})
  if("desktop" IN_LIST T_LABELS)
    list(APPEND props RESOURCE_LOCK desktop)
  endif()

  set(needs)
  if(T_SOURCES)
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS})
    if(T_DEFINES)
      target_compile_definitions(${name} PRIVATE ${T_DEFINES})
    endif()
    if(T_INCLUDES)
      target_include_directories(${name} PRIVATE ${T_INCLUDES})
    endif()
    if(T_OPTIONS)
      target_compile_options(${name} PRIVATE ${T_OPTIONS})
    endif()
    list(APPEND needs ${name})
  endif()

  if(T_COMMAND)
    add_test(NAME ${name} COMMAND ${T_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" ${props})
    string(REGEX MATCHALL "\\$<TARGET_FILE:[^>]+>" files "${T_COMMAND}")
    foreach(file IN LISTS files)
      string(REGEX REPLACE "^\\$<TARGET_FILE:(.+)>$" "\\1" target "${file}")
      list(APPEND needs ${target})
    endforeach()
  else()
    # Discovery writes the properties into a script as a flat list: one label only.
    list(LENGTH T_LABELS n)
    if(n GREATER 1)
      message(FATAL_ERROR "mc_add_test(${name}): discovered GoogleTest cases take one label")
    endif()
    set(discover)
    if(T_PREFIX)
      list(APPEND discover TEST_PREFIX "${T_PREFIX}")
    endif()
    if(T_DISCOVERY_TIMEOUT)
      list(APPEND discover DISCOVERY_TIMEOUT ${T_DISCOVERY_TIMEOUT})
    endif()
    gtest_discover_tests(${name} ${discover} PROPERTIES LABELS ${T_LABELS} ${props})
  endif()

  foreach(label IN LISTS T_LABELS)
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    if(needs)
      add_dependencies(tests_${label} ${needs})
    endif()
  endforeach()
endfunction()
