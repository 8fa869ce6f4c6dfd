# polvek-read run as a script would run it, against simulated instruments on
# pseudo-terminals (Unix only).
if(TARGET polvek-read AND UNIX)
  polvek_add_test(test_cli SOURCES test_cli.cpp LIBS polvek_sim polvek_record SHARDS 2 LONG)
  target_compile_definitions(test_cli PRIVATE POLVEK_READ_EXE="$<TARGET_FILE:polvek-read>")
  add_dependencies(test_cli polvek-read)
endif()
# polvek-read's command line as people type it: short options, the config file
# under the command line, the line formats, the help, a mistyped option.
if(TARGET polvek-read AND UNIX)
  polvek_add_test(test_cli_line SOURCES test_cli_line.cpp LIBS polvek_sim)
  target_compile_definitions(test_cli_line PRIVATE POLVEK_READ_EXE="$<TARGET_FILE:polvek-read>")
  add_dependencies(test_cli_line polvek-read)
endif()
# polvek-read --set against the window's own range and mode handlers.
if(TARGET polvek-read AND UNIX)
  polvek_add_test(test_cli_set SOURCES test_cli_set.cpp LIBS polvek_app)
  target_compile_definitions(test_cli_set PRIVATE POLVEK_READ_EXE="$<TARGET_FILE:polvek-read>")
  add_dependencies(test_cli_set polvek-read)
endif()
# polvek-read as a test station: --limit, the verdict's exit status and --stats.
if(TARGET polvek-read AND UNIX)
  polvek_add_test(test_cli_limits SOURCES test_cli_limits.cpp LIBS polvek_sim)
  target_compile_definitions(test_cli_limits PRIVATE POLVEK_READ_EXE="$<TARGET_FILE:polvek-read>")
  add_dependencies(test_cli_limits polvek-read)
endif()
# What polvek-read tells a service manager (NOTIFY_SOCKET), in process and as a program.
if(TARGET polvek-read AND UNIX)
  polvek_add_test(test_notify SOURCES test_notify.cpp LIBS polvek_notify polvek_sim)
  target_compile_definitions(test_notify PRIVATE POLVEK_READ_EXE="$<TARGET_FILE:polvek-read>")
  add_dependencies(test_notify polvek-read)
endif()
# polvek-read's output under signals, log rotation and a disk that fills.
if(TARGET polvek-read AND UNIX)
  polvek_add_test(test_cli_writer SOURCES test_cli_writer.cpp LIBS polvek_sim LONG)
  target_compile_definitions(test_cli_writer PRIVATE POLVEK_READ_EXE="$<TARGET_FILE:polvek-read>")
  add_dependencies(test_cli_writer polvek-read)
endif()
