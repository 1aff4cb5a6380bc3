# The patch workers: against a scripted stand-in for mendrel.dll (and a variant lacking one export)
# for every notification and failure road, and against the real mendrel.dll and nginx.
foreach(variant scripted scripted_norecover scripted_nocheck)
  add_library(mendrel_${variant} MODULE mendrel_scripted.cpp)
  target_include_directories(mendrel_${variant} PRIVATE "${CMAKE_SOURCE_DIR}/runtime/src")
  # Not unique symbols: the stand-in must really unload when freed, as the library must.
  target_compile_options(mendrel_${variant} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden -fno-gnu-unique)
  target_link_libraries(mendrel_${variant} PRIVATE Threads::Threads)
endforeach()
target_compile_definitions(mendrel_scripted_norecover PRIVATE SCRIPTED_OMIT_RECOVER)
target_compile_definitions(mendrel_scripted_nocheck PRIVATE SCRIPTED_OMIT_CHECK)

zq_add_gtest(launcher_patchworkers_test
  SOURCES patchworkers_test.cpp
  LIBS launcher_core
  DEPENDS mendrel_scripted mendrel_scripted_norecover mendrel_scripted_nocheck
  LABELS tsan)
target_compile_definitions(launcher_patchworkers_test PRIVATE
  ZQ_MENDREL_SCRIPTED="$<TARGET_FILE:mendrel_scripted>"
  ZQ_MENDREL_SCRIPTED_NORECOVER="$<TARGET_FILE:mendrel_scripted_norecover>"
  ZQ_MENDREL_SCRIPTED_NOCHECK="$<TARGET_FILE:mendrel_scripted_nocheck>")

if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/patchroads_test.cpp")
  zq_add_gtest(launcher_patchroads_test
    SOURCES patchroads_test.cpp
    LIBS launcher_core zqpatchpublisher
    DEPENDS mendrel patchw32
    TIMEOUT 300)
  target_compile_definitions(launcher_patchroads_test PRIVATE "ZQ_TEST_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
endif()
