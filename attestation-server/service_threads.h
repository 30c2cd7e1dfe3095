#pragma once
// The two service threads: each listens on its port and serves one connection at a time. A
// connection that fails is closed and the next one served; only a failed listen (or an accept
// error that cannot pass) ends a service.
#include <pthread.h>

extern pthread_t tid[2];  // [0] the Attestation Service, [1] the Report Service; never joined

void* attestation_service(void*);
void* certificate_service(void*);
