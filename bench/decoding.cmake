# Google Benchmark of the two decoder adapters.
if(NOT TARGET lorvane_test_support)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${CMAKE_CURRENT_BINARY_DIR}/support)
endif()
add_executable(lorvane_decoding_bench ${CMAKE_CURRENT_LIST_DIR}/decoding_bench.cpp)
target_link_libraries(lorvane_decoding_bench PRIVATE lorvane_decoding lorvane_test_support
                                                     opencv_imgproc benchmark::benchmark_main)
lorvane_warnings(lorvane_decoding_bench)
