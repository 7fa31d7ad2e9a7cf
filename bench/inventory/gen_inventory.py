#!/usr/bin/env python3
"""Writes a test-cluster scenario (a JSON list of objects) for the inventory
benchmark: NS namespaces of OBJECTS/NS objects each (Deployments owning
ReplicaSets owning Pods, ConfigMaps, Services, Secrets and events.k8s.io
Events), and one Kustomization flux-system/bench whose inventory lists
ENTRIES of them (Deployments, ConfigMaps and Services, spread evenly).

Usage: gen_inventory.py [NAMESPACES] [OBJECTS] [ENTRIES]  (default 5 20000 2000)
"""
import json
import sys

namespaces = int(sys.argv[1]) if len(sys.argv) > 1 else 5
total = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
entries_total = int(sys.argv[3]) if len(sys.argv) > 3 else 2000

per_ns = total // namespaces
# Of every 10 objects: 1 Deployment, 1 ReplicaSet, 4 Pods, 1 ConfigMap,
# 1 Service, 1 Secret, 1 Event.
units = per_ns // 10
entries_per_ns = entries_total // namespaces

objects = [{"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "flux-system"}}]
entries = []


def labels(app):
    return {"app.kubernetes.io/name": app, "app.kubernetes.io/part-of": "bench",
            "kustomize.toolkit.fluxcd.io/name": "bench", "kustomize.toolkit.fluxcd.io/namespace": "flux-system"}


def container(app):
    return {"name": "app", "image": f"ghcr.io/example/{app}:1.2.3",
            "ports": [{"containerPort": 8080, "name": "http", "protocol": "TCP"}],
            "resources": {"requests": {"cpu": "10m", "memory": "32Mi"}, "limits": {"memory": "128Mi"}},
            "env": [{"name": "LOG_LEVEL", "value": "info"}, {"name": "APP", "value": app}]}


for n in range(namespaces):
    ns = f"bench-{n}"
    objects.append({"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": ns, "uid": f"ns-{n}"}})
    listed = 0
    for u in range(units):
        app = f"app-{u}"
        uid = f"{ns}-{u}"
        ready = u % 10 != 0  # one in ten is not ready, to exercise conditions and events
        objects.append({
            "apiVersion": "apps/v1", "kind": "Deployment",
            "metadata": {"name": app, "namespace": ns, "uid": f"dep-{uid}", "labels": labels(app),
                         "annotations": {"deployment.kubernetes.io/revision": "1"}},
            "spec": {"replicas": 4, "selector": {"matchLabels": {"app.kubernetes.io/name": app}},
                     "template": {"metadata": {"labels": labels(app)}, "spec": {"containers": [container(app)]}}},
            "status": {"observedGeneration": 1, "replicas": 4, "updatedReplicas": 4,
                       "readyReplicas": 4 if ready else 3, "availableReplicas": 4 if ready else 3,
                       "conditions": [
                           {"type": "Available", "status": "True" if ready else "False",
                            "reason": "MinimumReplicasAvailable", "message": "Deployment has minimum availability."},
                           {"type": "Progressing", "status": "True", "reason": "NewReplicaSetAvailable",
                            "message": f'ReplicaSet "{app}-5d9c" has successfully progressed.'}]}})
        objects.append({
            "apiVersion": "apps/v1", "kind": "ReplicaSet",
            "metadata": {"name": f"{app}-5d9c", "namespace": ns, "uid": f"rs-{uid}", "labels": labels(app),
                         "ownerReferences": [{"apiVersion": "apps/v1", "kind": "Deployment", "name": app,
                                              "uid": f"dep-{uid}", "controller": True}]},
            "spec": {"replicas": 4, "selector": {"matchLabels": {"app.kubernetes.io/name": app}},
                     "template": {"metadata": {"labels": labels(app)}, "spec": {"containers": [container(app)]}}},
            "status": {"observedGeneration": 1, "replicas": 4, "fullyLabeledReplicas": 4,
                       "readyReplicas": 4 if ready else 3, "availableReplicas": 4 if ready else 3}})
        for p in range(4):
            pod_ready = ready or p != 0
            objects.append({
                "apiVersion": "v1", "kind": "Pod",
                "metadata": {"name": f"{app}-5d9c-{p}", "namespace": ns, "uid": f"pod-{uid}-{p}",
                             "labels": labels(app),
                             "ownerReferences": [{"apiVersion": "apps/v1", "kind": "ReplicaSet",
                                                  "name": f"{app}-5d9c", "uid": f"rs-{uid}", "controller": True}]},
                "spec": {"containers": [container(app)], "nodeName": f"node-{p}"},
                "status": {"phase": "Running", "podIP": f"10.{n}.{u % 250}.{p}",
                           "conditions": [{"type": "Ready", "status": "True" if pod_ready else "False",
                                           "reason": "" if pod_ready else "ContainersNotReady",
                                           "message": "" if pod_ready else "containers with unready status: [app]"}],
                           "containerStatuses": [{"name": "app", "ready": pod_ready, "restartCount": 0 if pod_ready else 7,
                                                  "image": f"ghcr.io/example/{app}:1.2.3"}]}})
        objects.append({"apiVersion": "v1", "kind": "ConfigMap",
                        "metadata": {"name": f"{app}-config", "namespace": ns, "uid": f"cm-{uid}", "labels": labels(app)},
                        "data": {"config.yaml": f"app: {app}\nlevel: info\nreplicas: 4\n"}})
        objects.append({"apiVersion": "v1", "kind": "Service",
                        "metadata": {"name": app, "namespace": ns, "uid": f"svc-{uid}", "labels": labels(app)},
                        "spec": {"type": "ClusterIP", "clusterIP": f"10.96.{n}.{u % 250}",
                                 "ports": [{"name": "http", "port": 80, "targetPort": "http", "protocol": "TCP"}],
                                 "selector": {"app.kubernetes.io/name": app}}})
        objects.append({"apiVersion": "v1", "kind": "Secret",
                        "metadata": {"name": f"{app}-token", "namespace": ns, "uid": f"sec-{uid}", "labels": labels(app)},
                        "type": "Opaque", "data": {"token": "c2VjcmV0LXRva2VuLXZhbHVl"}})
        objects.append({"apiVersion": "events.k8s.io/v1", "kind": "Event",
                        "metadata": {"name": f"{app}-5d9c-0.17a", "namespace": ns, "uid": f"ev-{uid}"},
                        "regarding": {"kind": "Pod", "name": f"{app}-5d9c-0", "namespace": ns, "uid": f"pod-{uid}-0"},
                        "reason": "BackOff" if not ready else "Pulled",
                        "note": "Back-off restarting failed container" if not ready else "Container image already present",
                        "type": "Warning" if not ready else "Normal", "eventTime": "2026-01-01T00:00:00.000000Z",
                        "reportingController": "kubelet", "reportingInstance": "node-0", "action": "Pulling"})
        # Inventory: the Deployment, then ConfigMap and Service every other unit.
        for kind, ident in (("Deployment", f"{ns}_{app}_apps_Deployment"),
                            ("ConfigMap", f"{ns}_{app}-config__ConfigMap"),
                            ("Service", f"{ns}_{app}__Service")):
            if listed >= entries_per_ns:
                break
            if kind != "Deployment" and u % 2:
                continue
            entries.append({"id": ident, "v": "v1"})
            listed += 1

objects.append({
    "apiVersion": "kustomize.toolkit.fluxcd.io/v1", "kind": "Kustomization",
    "metadata": {"name": "bench", "namespace": "flux-system"},
    "spec": {"interval": "10m", "path": "./bench", "prune": True,
             "sourceRef": {"kind": "GitRepository", "name": "flux-system"}},
    "status": {"conditions": [{"type": "Ready", "status": "True", "reason": "ReconciliationSucceeded",
                               "message": "Applied revision: main@sha1:0123456789abcdef"}],
               "inventory": {"entries": entries}}})

json.dump(objects, sys.stdout, separators=(",", ":"))
sys.stderr.write(f"{len(objects)} objects, {len(entries)} inventory entries\n")
