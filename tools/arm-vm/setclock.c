/* Sets the wall clock to a number of seconds since 1970, 64-bit on every target: busybox's
 * date on 32-bit ARM cannot name a moment after 2038. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SECONDS\n", argv[0]);
        return 2;
    }
    char *end = NULL;
    errno = 0;
    long long seconds = strtoll(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0') {
        fprintf(stderr, "%s: not a number: %s\n", argv[0], argv[1]);
        return 2;
    }
    struct timespec now = {.tv_sec = (time_t)seconds, .tv_nsec = 0};
    if ((long long)now.tv_sec != seconds) {
        fprintf(stderr, "%s: time_t holds only %zu bytes\n", argv[0], sizeof now.tv_sec);
        return 1;
    }
    if (clock_settime(CLOCK_REALTIME, &now) != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], strerror(errno));
        return 1;
    }
    return 0;
}
