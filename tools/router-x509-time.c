/* Built and run by tools/router.sh against the mbedTLS it made for a 32-bit target: the
 * certificate validity checks with the clock read as June 2040. An mbedTLS that reads the
 * time through a 32-bit time_t calls time(), not __time64(), so the wrapper below is never
 * reached and the checks see today's clock; one whose 64-bit clock value is cut to 32 bits
 * sees 1904. Either fails here. */
#include <mbedtls/x509.h>
#include <stdio.h>
#include <time.h>

time_t __wrap___time64(time_t *t);
time_t __wrap___time64(time_t *t) {
    const time_t june2040 = (time_t)2222222222LL;
    if (t)
        *t = june2040;
    return june2040;
}

int main(void) {
    const mbedtls_x509_time y2039 = {2039, 1, 1, 0, 0, 0}, y2041 = {2041, 1, 1, 0, 0, 0};
    const int past2039 = mbedtls_x509_time_is_past(&y2039);
    const int future2039 = mbedtls_x509_time_is_future(&y2039);
    const int past2041 = mbedtls_x509_time_is_past(&y2041);
    const int future2041 = mbedtls_x509_time_is_future(&y2041);
    if (sizeof(time_t) == 8 && past2039 == 1 && future2039 == 0 && past2041 == 0 && future2041 == 1)
        return 0;
    fprintf(stderr,
            "mbedTLS in June 2040: 2039 past %d, future %d; 2041 past %d, future %d "
            "(time_t of %u bytes)\n",
            past2039, future2039, past2041, future2041, (unsigned)sizeof(time_t));
    return 1;
}
