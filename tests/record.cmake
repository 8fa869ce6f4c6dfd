if(UNIX)   # pipes, /dev/full and file size limits
  polvek_add_test(test_record SOURCES test_record.cpp LIBS polvek_record)
endif()
polvek_add_test(test_plot SOURCES test_plot.cpp LIBS polvek_plot)
