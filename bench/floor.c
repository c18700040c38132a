/* The floor: per input only what no converter can avoid. It opens the input, takes its size,
 * reads it whole, closes it, creates a new file beside the output and writes as many bytes as the
 * "Contents" stream has (known from the MANIFEST, the input's first bytes stand in for them),
 * closes it and renames it over the output, so that the output appears only whole.
 * With -r it then puts everything on stable storage with one syncfs and deletes the inputs.
 * Usage: floor [-r] DIRECTORY (reads DIRECTORY/MANIFEST first). */

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const int remove_inputs = argc == 3 && strcmp(argv[1], "-r") == 0;
    if (argc != 2 + remove_inputs) {
        fprintf(stderr, "usage: floor [-r] DIRECTORY\n");
        return 2;
    }
    const char* directory = argv[1 + remove_inputs];
    char path[4096], temporary[4096];
    snprintf(path, sizeof path, "%s/MANIFEST", directory);
    FILE* manifest = fopen(path, "r");
    if (!manifest) return 1;
    char name[256];
    unsigned long long size, hash;
    char* buffer = NULL;
    size_t capacity = 0;
    while (fscanf(manifest, "%255s %llu %llu", name, &size, &hash) == 3) {
        snprintf(path, sizeof path, "%s/%s", directory, name);
        int in = open(path, O_RDONLY);
        struct stat info;
        if (in < 0 || fstat(in, &info) != 0) return 1;
        if ((size_t)info.st_size > capacity) {
            capacity = (size_t)info.st_size;
            buffer = realloc(buffer, capacity);
        }
        if (read(in, buffer, (size_t)info.st_size) != info.st_size) return 1;
        close(in);
        snprintf(temporary, sizeof temporary, "%s/.%s.tmp", directory, name);
        int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) return 1;
        size_t left = size;
        while (left > 0) {
            size_t chunk = left < (size_t)info.st_size ? left : (size_t)info.st_size;
            if (write(out, buffer, chunk) != (ssize_t)chunk) return 1;
            left -= chunk;
        }
        close(out);
        strcpy(strrchr(path, '.'), ".out");
        if (rename(temporary, path) != 0) return 1;
    }
    free(buffer);
    if (remove_inputs) {
        int folder = open(directory, O_RDONLY | O_DIRECTORY);
        if (folder < 0 || syncfs(folder) != 0) return 1;
        close(folder);
        rewind(manifest);
        while (fscanf(manifest, "%255s %llu %llu", name, &size, &hash) == 3) {
            snprintf(path, sizeof path, "%s/%s", directory, name);
            if (unlink(path) != 0) return 1;
        }
    }
    fclose(manifest);
    return 0;
}
