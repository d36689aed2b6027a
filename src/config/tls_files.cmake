# Sources of CA certificates and TLS client settings (relative to src/config).
set(RV_TLS_SOURCES)
set(RV_TLS_TESTS)
