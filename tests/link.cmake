polvek_add_test(test_codec SOURCES test_codec.cpp LIBS polvek_link)
polvek_add_test(test_comport SOURCES test_comport.cpp LIBS polvek_link)
polvek_add_test(test_port_identity SOURCES test_port_identity.cpp LIBS polvek_link)
polvek_add_test(test_decimal SOURCES test_decimal.cpp LIBS polvek_link)
