# One run of the segmentation-sized test network through the engine layer against the same
# forward pass on a bare cv::dnn::Net.
add_executable(vesk_bench ${CMAKE_CURRENT_SOURCE_DIR}/vesk_bench.cpp)
target_link_libraries(vesk_bench PRIVATE vesk ${OpenCV_LIBS} benchmark::benchmark_main)
target_compile_definitions(vesk_bench PRIVATE
    LORVANE_TEST_MODELS_DIR="${LORVANE_TEST_MODELS_DIR}")
add_dependencies(vesk_bench lorvane_test_models)
lorvane_warnings(vesk_bench)
