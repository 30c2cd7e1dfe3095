// The calling program defines the role that plain_mixed_api reads; the tests switch it per case.
int party = 2;
