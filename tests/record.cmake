polvek_add_test(test_record SOURCES test_record.cpp LIBS polvek_record)
polvek_add_test(test_plot SOURCES test_plot.cpp LIBS polvek_plot)
