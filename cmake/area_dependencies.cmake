# The area libraries, bottom to top, and what each one links to: only areas below it (and
# external libraries). An area whose folder holds headers only is an interface library, so that
# the areas above it still reach what it needs.
#
#   base         byte streams, varints, the object root (type tags, properties, ids), error
#                handler, number texts, the record side of the native stream and the JSON store
#   core         configuration record, expressions, interpolators, native values, special
#                functions
#   geometry     planar structures, paths and geometry algorithms
#   technology   layers, media, port specifications, technologies
#   solid        3D structures
#   hierarchy    components, references, netlists
#   circuit      models and network matrices
#   timedomain   time series, time steppers and time-domain models
#   layout       layout byte streams, reader events, exact coordinate arithmetic, the GDSII and
#                OASIS codecs
#   routing      the optical router (optical/): routing grid, component stamps, collision
#                rasters, bend placement, occupancy, the grid search of one net, the batch router;
#                the electrical router (electrical/): routing mesh, vias, track tests, track
#                graph, own metal;
#                path-length matching (matching/): matching groups, insert models and planners
#   verification run records, working directories, tool discovery and version checks
#   viewport     the viewport scene (scene/): records, accessors, meshes, scenes from components
#                and the direct field; its queries (query/): placement transforms, the scene tree,
#                visibility filters, pick, the atlas plan and the query state; viewer packets
#                (packets/): the packet container; its rasters (raster/): bit planes, layer
#                summaries, raster packets; scenes streamed from layout files (stream/),
#                opened by cache/
#   store        the kvx container and the store document; they reach the classes through the
#                registrations of their records
set(KELVARA_AREAS base core geometry technology solid hierarchy circuit timedomain layout routing
    verification viewport store)

set(KELVARA_AREA_LINKS_base nlohmann_json::nlohmann_json)
set(KELVARA_AREA_LINKS_core velt_base Eigen3::Eigen)
# Offsets, heals and merges (polyclipping) and convex hulls (reentrant qhull).
set(KELVARA_AREA_LINKS_geometry velt_core Boost::headers polyclipping qhull_r)
set(KELVARA_AREA_LINKS_technology velt_geometry)
set(KELVARA_AREA_LINKS_solid velt_geometry velt_technology)
# Name queries: the non-recursive regular-expression matcher.
set(KELVARA_AREA_LINKS_hierarchy velt_solid velt_technology velt_geometry Boost::regex)
# Eigenvalues of the passivity check's Hamiltonian (LAPACK's zgeev): the library is opened on
# the first check rather than linked, which keeps its load out of the module's start-up.
set(KELVARA_AREA_LINKS_circuit velt_hierarchy velt_base ${CMAKE_DL_LIBS})
set(KELVARA_AREA_LINKS_timedomain velt_base velt_circuit)
# Raw DEFLATE and CRC-32 (zlib); exact integers (Boost.Multiprecision, header-only).
set(KELVARA_AREA_LINKS_layout velt_hierarchy velt_circuit Boost::headers ZLIB::ZLIB)
# Reference placement, ports and port specifications, polygon booleans and offsets.
set(KELVARA_AREA_LINKS_routing velt_hierarchy velt_technology velt_geometry)
set(KELVARA_AREA_SUBFOLDERS_routing optical electrical matching)
# Components and netlists written as SPICE schematics.
set(KELVARA_AREA_LINKS_verification velt_hierarchy velt_base)
# Components, references and ports read into scenes; binary128 square roots (libquadmath).
set(KELVARA_AREA_LINKS_viewport velt_layout velt_hierarchy velt_solid velt_technology velt_geometry quadmath)
set(KELVARA_AREA_SUBFOLDERS_viewport scene query packets raster stream cache)
set(KELVARA_AREA_LINKS_store velt_core velt_technology velt_hierarchy velt_circuit velt_timedomain)
