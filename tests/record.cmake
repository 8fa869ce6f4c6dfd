polvek_add_test(test_record SOURCES test_record.cpp LIBS polvek_record)
