#pragma once
// The two service threads: each listens on its port and serves its connections concurrently on
// kMaxConnectionsPerService worker threads, a connection at a time each with its own time limits;
// further connections wait in the listen backlog. A connection that fails is closed alone; only a
// failed listen (or an accept error that cannot pass) ends a service.
#include <pthread.h>

extern pthread_t tid[2];  // [0] the Attestation Service, [1] the Report Service; never joined

constexpr int kMaxConnectionsPerService = 64;

void* attestation_service(void*);
void* certificate_service(void*);
