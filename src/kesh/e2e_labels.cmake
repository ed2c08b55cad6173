foreach(t IN LISTS kesh_e2e_tests)
  set_tests_properties("${t}" PROPERTIES LABELS "kesh;e2e")
endforeach()
