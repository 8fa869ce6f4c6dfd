# The four service dialogs, driven through the main window on an in-memory line.
foreach(name find setadr calibr adc)
  polvek_add_test(test_dialogs_${name} SOURCES test_dialogs_${name}.cpp DialogTest.h LIBS polvek_app)
endforeach()
