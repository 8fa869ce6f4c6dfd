# The simulated instrument: protocol and in-memory line everywhere, the
# pseudo-terminal server and the polvek-sim command on Unix.
polvek_add_test(test_sim SOURCES test_sim.cpp LIBS polvek_sim)

if(TARGET polvek-sim)
  polvek_add_test(test_sim_pty SOURCES test_sim_pty.cpp LIBS polvek_sim)
  target_compile_definitions(test_sim_pty PRIVATE POLVEK_SIM_EXE="$<TARGET_FILE:polvek-sim>"
                                                  POLVEK_VERSION="${PROJECT_VERSION}")
  add_dependencies(test_sim_pty polvek-sim)
endif()
