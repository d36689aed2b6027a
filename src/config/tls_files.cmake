#Sources of CA certificates and TLS client settings(relative to src / config).
set(RV_TLS_SOURCES tls_certs.cc tls_client.cc)
    set(RV_TLS_TESTS tls_certs_test.cc tls_client_test.cc)
