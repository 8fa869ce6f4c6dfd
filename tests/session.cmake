polvek_add_test(test_schedule SOURCES test_schedule.cpp LIBS polvek_session)
polvek_add_test(test_session SOURCES test_session.cpp LIBS polvek_session polvek_sim SHARDS 2 LONG)
polvek_add_test(test_recording SOURCES test_recording.cpp LIBS polvek_session)
if(UNIX)   # file size limits, inodes
  polvek_add_test(test_writer SOURCES test_writer.cpp LIBS polvek_session)
endif()
