# Link dependencies of individual areas, e.g. target_link_libraries(velt_geometry PUBLIC polyclipping)
