if(UNIX)   # pipes, /dev/full and file size limits
  polvek_add_test(test_record SOURCES test_record.cpp LIBS polvek_record)
endif()
polvek_add_test(test_plot SOURCES test_plot.cpp LIBS polvek_plot)
# The plot's labels at 200 %, as on a high-density screen.
add_test(NAME test_plot_scaled COMMAND test_plot labelsUncut)
set_tests_properties(test_plot_scaled PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;QT_SCALE_FACTOR=2"
  TIMEOUT 600)
