# The native Linux build: the packer, and the portable archive code's own tests.
add_executable(archive_writer_native_test tests/archive_writer_test.cpp tests/portable_files.cpp)
target_link_libraries(archive_writer_native_test PRIVATE archive_writer GTest::gtest_main)
updater_warnings(archive_writer_native_test)
gtest_discover_tests(archive_writer_native_test)
