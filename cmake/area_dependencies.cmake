# Link dependencies of individual areas, e.g. target_link_libraries(velt_geometry PUBLIC polyclipping)

# Offsets, heals and merges (polyclipping) and convex hulls (reentrant qhull).
target_link_libraries(velt_geometry PUBLIC polyclipping qhull_r)
