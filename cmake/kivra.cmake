# One library per folder under libs/: include/<name_with_underscores>/*.hpp, src/*.cpp, tests/*_test.cpp.
# kivra_bibliothek(NAME PUBLIC deps... PRIVATE deps...)
# EIGENES_PROGRAMM names test files (stems) that bring their own main.
# FUZZ_OHNE names sources (src/NAME.cpp) that no fuzz target reaches: a fuzz build, which builds
# only the fuzz targets, leaves them out to save compile time.
function(kivra_bibliothek name)
  cmake_parse_arguments(K "" "" "PUBLIC;PRIVATE;TEST_LABELS;TEST_DEPS;FUZZ_OHNE;EIGENES_PROGRAMM" ${ARGN})
  file(GLOB quellen CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(KIVRA_FUZZ)
    foreach(q ${K_FUZZ_OHNE})
      list(REMOVE_ITEM quellen ${CMAKE_CURRENT_SOURCE_DIR}/src/${q}.cpp)
    endforeach()
  endif()
  if(quellen)
    add_library(${name} STATIC ${quellen})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${K_PUBLIC} PRIVATE ${K_PRIVATE})
    if(KIVRA_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KIVRA_UNITY_STAPEL})
      # One batch's coroutine frames name types of another file's anonymous namespace: harmless.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${K_PUBLIC})
  endif()
  if(KIVRA_TESTS)
    # One test program for a library's test files (NAME-tests), another for each further label set
    # (NAME-tests-LABEL): a program per file linked the libraries a hundred times, 130 MB each with
    # the sanitizers. A file with a main of its own (EIGENES_PROGRAMM) stays a program of its own,
    # NAME-STEM. ctest still runs every test case as a process of its own.
    # Further labels for one test file: set(KIVRA_LABELS_<file stem> ...) before the call.
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    set(programme)
    foreach(t ${tests})
      get_filename_component(stamm ${t} NAME_WE)
      if(stamm IN_LIST K_EIGENES_PROGRAMM)
        set(ziel ${name}-${stamm})
      elseif(KIVRA_LABELS_${stamm})
        string(REPLACE ";" "-" zusatz "${KIVRA_LABELS_${stamm}}")
        set(ziel ${name}-tests-${zusatz})
      else()
        set(ziel ${name}-tests)
      endif()
      if(NOT ziel IN_LIST programme)
        list(APPEND programme ${ziel})
        set(etiketten_${ziel} ${name} ${K_TEST_LABELS} ${KIVRA_LABELS_${stamm}})
        add_executable(${ziel})
        target_include_directories(${ziel} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
        target_link_libraries(${ziel} PRIVATE ${name} ${K_PRIVATE} ${K_TEST_DEPS} GTest::gtest GTest::gmock)
        if(NOT stamm IN_LIST K_EIGENES_PROGRAMM)
          target_link_libraries(${ziel} PRIVATE GTest::gtest_main)
        endif()
        target_compile_options(${ziel} PRIVATE ${KIVRA_TESTCODE_OPTIONEN})
      endif()
      target_sources(${ziel} PRIVATE ${t})
    endforeach()
    foreach(ziel ${programme})
      gtest_discover_tests(${ziel}
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests
        PROPERTIES LABELS ${name} TIMEOUT 120
        DISCOVERY_TIMEOUT 60)
      # gtest_discover_tests hands its properties over a command line, where a list of labels falls
      # apart into further property names; a second include file sets the labels on the found tests.
      set(etiketten_datei ${CMAKE_CURRENT_BINARY_DIR}/${ziel}_etiketten.cmake)
      file(WRITE ${etiketten_datei}
        "if(${ziel}_TESTS)\n  set_tests_properties(\${${ziel}_TESTS} PROPERTIES LABELS \"${etiketten_${ziel}}\")\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${etiketten_datei})
    endforeach()
  endif()
endfunction()

# A fuzz target: built with libFuzzer when KIVRA_FUZZ is on, otherwise as a program that
# replays its seed corpus, so CI runs every decoder over the seeds even without clang.
# `kivra-fuzz` builds them all.
add_custom_target(kivra-fuzz)
function(kivra_fuzz name quelle)
  cmake_parse_arguments(K "" "" "LIBS" ${ARGN})
  add_executable(${name} ${quelle})
  target_link_libraries(${name} PRIVATE ${K_LIBS})
  add_dependencies(kivra-fuzz ${name})
  if(KIVRA_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fuzz_wiederhole.cpp)
  endif()
endfunction()

# The tests of a fuzz target: every build replays the seeds; a libFuzzer build also runs it for
# KIVRA_FUZZ_SEKUNDEN, keeping new inputs in the build tree, never among the seeds.
set(KIVRA_FUZZ_SEKUNDEN 20 CACHE STRING "Seconds of each fuzz target's run in CTest")
function(kivra_fuzz_tests name saat etiketten)
  if(KIVRA_FUZZ)
    add_test(NAME ${name}-korpus COMMAND ${name} -runs=0 ${saat})
    set(neu ${CMAKE_CURRENT_BINARY_DIR}/korpus-${name})
    file(MAKE_DIRECTORY ${neu})
    add_test(NAME ${name}-lauf COMMAND ${name} -max_total_time=${KIVRA_FUZZ_SEKUNDEN} -timeout=10
      -rss_limit_mb=2048 ${neu} ${saat})
    math(EXPR frist "${KIVRA_FUZZ_SEKUNDEN} + 100")
    set_tests_properties(${name}-lauf PROPERTIES LABELS "fuzz" TIMEOUT ${frist})
  else()
    add_test(NAME ${name}-korpus COMMAND ${name} ${saat})
  endif()
  set_tests_properties(${name}-korpus PROPERTIES LABELS "${etiketten}" TIMEOUT 120)
endfunction()
