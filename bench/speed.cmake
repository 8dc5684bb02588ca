# The pipeline with the project's model set against zxing-cpp alone on the whole photo, on the
# shared sample photos (skipped where they are absent).
get_filename_component(_speed_bench_shared ${PROJECT_SOURCE_DIR}/../shared ABSOLUTE)
add_executable(lorvane_speed_bench ${CMAKE_CURRENT_LIST_DIR}/speed_bench.cpp)
target_link_libraries(lorvane_speed_bench PRIVATE lorvane_engine ZXing JsonCpp::JsonCpp
                                                  opencv_imgcodecs opencv_imgproc
                                                  benchmark::benchmark_main)
target_compile_definitions(lorvane_speed_bench PRIVATE
    LORVANE_MODELS_DIR="${PROJECT_SOURCE_DIR}/models"
    LORVANE_SHARED_DIR="${_speed_bench_shared}")
target_include_directories(lorvane_speed_bench PRIVATE ${PROJECT_SOURCE_DIR}/tools)
lorvane_warnings(lorvane_speed_bench)
