# The detection models split into pre-processing, inference and post-processing, with the
# generated test models, on a photo and a label crop, and the worst case of 1000 contours.
if(TARGET lorvane_test_models)
    if(NOT TARGET lorvane_test_support)
        add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${CMAKE_CURRENT_BINARY_DIR}/support)
    endif()
    get_filename_component(_models_bench_shared ${PROJECT_SOURCE_DIR}/../shared ABSOLUTE)
    add_executable(models_bench ${CMAKE_CURRENT_LIST_DIR}/models_bench.cpp)
    target_include_directories(models_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/models)
    target_link_libraries(models_bench PRIVATE lorvane_models lorvane_test_support opencv_imgcodecs
                                               opencv_imgproc benchmark::benchmark_main)
    target_compile_definitions(models_bench PRIVATE
        LORVANE_TEST_MODELS_DIR="${LORVANE_TEST_MODELS_DIR}"
        LORVANE_SHARED_DIR="${_models_bench_shared}")
    add_dependencies(models_bench lorvane_test_models)
    lorvane_warnings(models_bench)
endif()
