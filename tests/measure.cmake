polvek_add_test(test_measure SOURCES test_measure.cpp LIBS polvek_measure)
