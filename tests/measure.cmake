polvek_add_test(test_measure SOURCES test_measure.cpp LIBS polvek_measure)
polvek_add_test(test_statistics SOURCES test_statistics.cpp LIBS polvek_measure)
