# The MQTT publisher: its message format, the settings dialog, and everything
# that needs a broker, run against a private one (Debian package mosquitto) on
# 127.0.0.1 that the tests start themselves.
polvek_add_test(test_mqtt_format SOURCES test_mqtt_format.cpp LIBS polvek_record)
polvek_add_test(test_mqtt_dialog SOURCES test_mqtt_dialog.cpp LIBS polvek_dialogs)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # To see whether a password service answers on the session bus.
  find_package(Qt6 REQUIRED COMPONENTS DBus)
  target_link_libraries(test_mqtt_dialog PRIVATE Qt6::DBus)
endif()
if(UNIX)   # the broker helper runs mosquitto as the current user; children are killed by signal
  find_package(Qt6 REQUIRED COMPONENTS Network)
  # A publisher in a process of its own: killed for the last will, read for secrets.
  add_executable(mqtt_child mqtt_child.cpp)
  target_link_libraries(mqtt_child PRIVATE polvek_record)
  polvek_add_test(test_mqtt SOURCES test_mqtt.cpp MqttBroker.h LIBS polvek_record polvek_mosquitto Qt6::Network
                  SHARDS 2 LONG)
  target_compile_definitions(test_mqtt PRIVATE MQTT_CHILD="$<TARGET_FILE:mqtt_child>")
  add_dependencies(test_mqtt mqtt_child)
endif()
if(TARGET polvek-read AND UNIX)
  # polvek-read --mqtt with its built-in simulated instrument.
  polvek_add_test(test_mqtt_cli SOURCES test_mqtt_cli.cpp MqttBroker.h LIBS polvek_mosquitto Qt6::Network LONG)
  target_compile_definitions(test_mqtt_cli PRIVATE POLVEK_READ_EXE="$<TARGET_FILE:polvek-read>")
  add_dependencies(test_mqtt_cli polvek-read)
endif()
if(UNIX)
  # The window publishing what it shows.
  polvek_add_test(test_window_mqtt SOURCES test_window_mqtt.cpp MqttBroker.h WindowBench.h
                  LIBS polvek_app polvek_mosquitto Qt6::Network)
endif()
