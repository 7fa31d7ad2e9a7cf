#!/usr/bin/env python3
"""Writes a JSON scenario for the emulator's scale benchmarks.

  gen_objects.py flux N        N Kustomizations over 10 namespaces, Flux-like status
  gen_objects.py namespace N   N objects of several kinds in namespace "big"
"""
import json
import sys


def kustomization(i):
    ns = f"team-{i % 10}"
    return {
        "apiVersion": "kustomize.toolkit.fluxcd.io/v1",
        "kind": "Kustomization",
        "metadata": {
            "name": f"ks-{i:05d}",
            "namespace": ns,
            "labels": {"app.kubernetes.io/part-of": "bench", "shard": str(i % 7)},
            "annotations": {"quarnctl/reconcileStartedAt.1.abcdef": "2026-01-01T00:00:00"},
        },
        "spec": {
            "interval": "10m",
            "path": f"./clusters/prod/apps/app-{i}",
            "prune": True,
            "dependsOn": [{"name": f"ks-{max(i - 1, 0):05d}"}],
            "sourceRef": {"kind": "GitRepository", "name": "flux-system", "namespace": "flux-system"},
        },
        "status": {
            "observedGeneration": 1,
            "lastAppliedRevision": "main@sha1:0123456789abcdef0123456789abcdef01234567",
            "conditions": [
                {
                    "type": "Ready",
                    "status": "True",
                    "reason": "ReconciliationSucceeded",
                    "message": "Applied revision: main@sha1:0123456789abcdef0123456789abcdef01234567",
                    "lastTransitionTime": "2026-01-01T00:00:00Z",
                    "observedGeneration": 1,
                }
            ],
            "inventory": {"entries": [{"id": f"{ns}_app-{i}_apps_Deployment", "v": "v1"},
                                      {"id": f"{ns}_app-{i}__Service", "v": "v1"}]},
        },
    }


def namespaced(i):
    kinds = [("v1", "ConfigMap"), ("v1", "Secret"), ("v1", "Service"), ("v1", "Pod"),
             ("apps/v1", "Deployment"), ("apps/v1", "ReplicaSet"), ("batch/v1", "Job"),
             ("events.k8s.io/v1", "Event")]
    api, kind = kinds[i % len(kinds)]
    obj = {"apiVersion": api, "kind": kind,
           "metadata": {"name": f"{kind.lower()}-{i:05d}", "namespace": "big",
                        "labels": {"app": f"app-{i % 50}"}}}
    if kind == "ConfigMap":
        obj["data"] = {"key": "value " * 20}
    elif kind == "Secret":
        obj["data"] = {"key": "dmFsdWU="}
    else:
        obj["spec"] = {"replicas": 1, "selector": {"matchLabels": {"app": f"app-{i % 50}"}}}
        obj["status"] = {"conditions": [{"type": "Ready", "status": "True"}]}
    return obj


def main():
    mode, n = sys.argv[1], int(sys.argv[2])
    make = kustomization if mode == "flux" else namespaced
    items = [make(i) for i in range(n)]
    if mode == "namespace":
        items.insert(0, {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "big"}})
    json.dump({"apiVersion": "v1", "kind": "List", "items": items}, sys.stdout, separators=(",", ":"))


if __name__ == "__main__":
    main()
