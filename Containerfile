# The quarnctl image, for CI jobs: `docker build -f Containerfile -t quarnctl .`
# (or podman). Two stages: the build, then a slim runtime holding the binary,
# the libraries it needs and the CA certificates, run by a user without
# rights. scripts/container-check builds the same stages as plain commands,
# for machines without an image builder.

FROM debian:12 AS build
WORKDIR /src
COPY . .
ENV BUILD=/build OUT=/out
# What building the program needs, and the shipped targets only: no tests.
RUN scripts/setup build \
 && cmake -S . -B "$BUILD" -G Ninja -DBUILD_TESTING=OFF \
 && cmake --build "$BUILD" --target quarnctl-portable completions manpages \
 && mkdir -p "$OUT" \
 && scripts/dist "$BUILD" "$OUT" \
 && tar -xzf "$OUT"/quarnctl-*.tar.gz -C "$OUT" --strip-components=1 --wildcards '*/quarnctl'

FROM debian:12-slim
# glibc, libcurl4 and zlib1g are the binary's only libraries.
RUN apt-get update \
 && apt-get install -y --no-install-recommends ca-certificates libcurl4 \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --uid 10001 --user-group --create-home --shell /usr/sbin/nologin quarnctl
COPY --from=build /out/quarnctl /usr/local/bin/quarnctl
USER 10001:10001
WORKDIR /home/quarnctl
ENTRYPOINT ["quarnctl"]
CMD ["--help"]
