# The pipeline's own cost with instant model doubles, next to the decoders alone.
add_executable(pipeline_bench ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cpp)
target_include_directories(pipeline_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/pipeline)
target_link_libraries(pipeline_bench PRIVATE lorvane_code lorvane_test_support
                                             benchmark::benchmark_main)
lorvane_warnings(pipeline_bench)
