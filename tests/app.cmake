if(UNIX)   # pseudo-terminals
  polvek_add_test(test_line_pty SOURCES test_line_pty.cpp LIBS polvek_sim polvek_link)
endif()
polvek_add_test(test_mainwindow SOURCES test_mainwindow.cpp LIBS polvek_app)
polvek_add_test(test_polling SOURCES test_polling.cpp LIBS polvek_app)
polvek_add_test(test_window_streams SOURCES test_window_streams.cpp LIBS polvek_app)
polvek_add_test(test_window_stats SOURCES test_window_stats.cpp LIBS polvek_app)
if(UNIX)   # pseudo-terminals
  polvek_add_test(test_faults SOURCES test_faults.cpp LIBS polvek_app SHARDS 4 LONG)
endif()
if(UNIX)   # pseudo-terminals
  polvek_add_test(test_scan SOURCES test_scan.cpp LIBS polvek_app SHARDS 2 LONG)
endif()
if(UNIX AND POLVEK_EXTRAS)   # the built-in simulated instrument needs a pseudo-terminal
  # Not a test: retakes data/screenshots and prints the screen reader's reading of the window.
  add_executable(polvek-screenshots screenshots.cpp)
  target_link_libraries(polvek-screenshots PRIVATE polvek_app)
  target_include_directories(polvek-screenshots PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
if(UNIX)   # pseudo-terminals
  polvek_add_test(test_window_reconnect SOURCES test_window_reconnect.cpp LIBS polvek_app)
endif()
polvek_add_test(test_window_bench SOURCES test_window_bench.cpp LIBS polvek_app)
polvek_add_test(test_steady_layout SOURCES test_steady_layout.cpp LIBS polvek_dialogs)
polvek_add_test(test_instrument_model SOURCES test_instrument_model.cpp LIBS polvek_app)
