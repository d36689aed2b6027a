# Sources of the review matching engine (relative to src/engine).
set(RV_ENGINE_SOURCES)
set(RV_ENGINE_TESTS)
