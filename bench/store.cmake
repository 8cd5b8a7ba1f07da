add_executable(store_backup_bench ${CMAKE_CURRENT_LIST_DIR}/store_backup_bench.cpp)
target_include_directories(store_backup_bench PRIVATE ${DOVIRA_SRC_ROOT} ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(store_backup_bench PRIVATE dv_store benchmark::benchmark)
