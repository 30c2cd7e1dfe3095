// The attestation server: reads its settings, starts the Attestation Service and the Report
// Service on their own threads and sleeps; it ends only by a signal.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "server_settings.h"
#include "service_threads.h"

int main(int, char**) {
  // The services flush their output once per connection, so a log costs a write a connection
  // rather than one a line, and still shows each connection as soon as it ends.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  // A host that hangs up makes a write fail instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (!read_server_config(kServerConfig) || !read_attestation_config(kAttestationConfig)) return 1;

  int err = pthread_create(&tid[0], nullptr, attestation_service, nullptr);
  if (err != 0)
    std::printf("\ncan't create AS thread :[%s]", std::strerror(err));
  else
    std::printf("Attestation Service Thread created successfully\n");
  err = pthread_create(&tid[1], nullptr, certificate_service, nullptr);
  if (err != 0)
    std::printf("\ncan't create Report Service thread :[%s]", std::strerror(err));
  else
    std::printf("Report Service Thread created successfully\n");
  std::fflush(stdout);
  for (;;) ::sleep(1000);
}
