// Provisioning: obtaining the host's TLS client certificate and key from
// the provisioning service on the controller host. The program presents
// the customer's API key (over HTTPS with the installation's provisioning
// client certificate, "prov_crt.pem" / "prov_key.pem" in the base
// directory), receives one PEM bundle and stores its certificate part in
// the host certificate file and its key part in the host key file
// (owner-only). Callers hold both locks (cvc_global_lock) around it.
#pragma once

// Registry key and values read by provisioning (HKEY_LOCAL_MACHINE).
#define CVC_PROVISION_REG_KEY "SOFTWARE\\Corvane\\TMRv2"
// The agent uuid: used only when exactly 36 characters (upper-cased).
#define CVC_PROVISION_AGENT_UUID_VALUE "AgentUUID"
// The authentication token sent with an agent uuid: 50 lower-case
// hexadecimal characters. A stored value of another form is ignored.
#define CVC_PROVISION_AUTH_TOKEN_VALUE "AuthToken"
// The token every installation uses unless the value above is set; the
// provisioning service knows the same one.
#define CVC_PROVISION_DEFAULT_AUTH_TOKEN \
  "8c41c2ce93ff1399ed2c3b457f9d445f40600bb747325063de"

// Provisioning client files, in the base directory.
#define CVC_PROVISION_CERT_FILE "prov_crt.pem"
#define CVC_PROVISION_KEY_FILE "prov_key.pem"

// True when a new host certificate and key were stored. Every failure is
// logged; once the request was prepared, a failure also removes both host
// credential files so that no half-written pair stays behind.
bool cvc_config_provision_host();
