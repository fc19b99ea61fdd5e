#!/usr/bin/env python3
"""Writes the local world's fixtures under tests/world/fixtures/<host>/<path>.

Run it again after changing the data below and commit what it wrote; the world itself reads the
files as they are. The output is deterministic: same input, same bytes. Jars that hold compiled
code (the loaders' server launchers, the Vrel agent) and copies of Debian's jars are made by the
build instead (tests/world/CMakeLists.txt), because their bytes depend on the JDK at hand.
"""

import hashlib
import io
import json
import pathlib
import shutil
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent / "fixtures"
META = "meta.quorvexmc.net"
SITE = "quorvexmc.net"
MAVEN = "maven.quorvexmc.net"
RELEASES = "https://maven.quorvexmc.net/releases/"
VENDOR_LIBRARIES = "https://libraries.minecraft.net/"
VENDOR_META = "piston-meta.mojang.com"
VENDOR_DATA = "piston-data.mojang.com"

GENERATIONS = [1, 2, 3]
STABLE_GENERATION = 2
LATEST_GENERATION = 3

# The manifest, newest first: (id, type, releaseTime). Only some have launch data (LAUNCH).
VERSIONS = [
    ("23w31a", "snapshot", "2023-08-01T12:00:00+00:00"),
    ("1.20.2-pre1", "pending", "2023-07-25T09:30:00+00:00"),
    ("1.20.1", "release", "2023-06-12T13:25:51+00:00"),
    ("1.20.1-rc1", "snapshot", "2023-06-09T12:00:00+00:00"),
    ("1.20", "release", "2023-06-02T08:36:17+00:00"),
    ("23w18a", "pending", "2023-05-03T10:00:00+00:00"),
    ("1.19.4", "release", "2023-03-14T12:56:18+00:00"),
    ("1.18.2", "release", "2022-02-28T10:42:45+00:00"),
    ("1.16.5", "release", "2021-01-14T16:05:32+00:00"),
    ("1.14.4", "release", "2019-07-19T09:25:47+00:00"),
    ("19w14b", "pending", "2019-04-05T10:00:00+00:00"),
    ("1.14 Pre-Release 5", "snapshot", "2019-04-18T11:05:19+00:00"),
    ("18w50a", "snapshot", "2018-12-12T14:58:13+00:00"),
    ("1.12.2", "release", "2017-09-18T08:39:46+00:00"),
    ("1.8.9", "release", "2015-12-03T09:24:39+00:00"),
    ("1.7.10", "release", "2014-05-14T17:29:23+00:00"),
    ("1.6.4", "release", "2013-09-19T15:52:37+00:00"),
    ("13w16a", "snapshot", "2013-04-18T15:32:07+00:00"),
    ("1.2.5", "release", "2012-03-29T22:00:00+00:00"),
    ("b1.8.1", "old_beta", "2011-09-19T22:00:00+00:00"),
    ("b1.7.3", "old_beta", "2011-07-07T22:00:00+00:00"),
    ("b1.6.6", "old_beta", "2011-05-30T22:00:00+00:00"),
    ("b1.3_01", "old_beta", "2011-02-22T22:00:00+00:00"),
    ("b1.0", "old_beta", "2010-12-19T22:00:00+00:00"),
    ("a1.2.6", "old_alpha", "2010-12-02T22:00:00+00:00"),
    ("a1.1.2_01", "old_alpha", "2010-09-22T22:00:00+00:00"),
    ("a1.0.4", "old_alpha", "2010-07-08T22:00:00+00:00"),
    ("inf-20100618", "old_alpha", "2010-06-15T22:00:00+00:00"),
    ("c0.30_01c", "old_alpha", "2009-12-21T22:00:00+00:00"),
]
# Versions of the newest generation only, listed first in its manifest.
GEN3_ONLY = [("23w40a", "snapshot", "2023-10-04T12:00:00+00:00")]
# Versions missing from the oldest generation.
NOT_IN_GEN1 = {"23w31a", "1.20.2-pre1", "1.20.1", "1.20.1-rc1", "1.20", "23w18a"}

# Intermediary entries per game version: the names under which the metadata server lists it.
# Old versions have split sides; some have only one; the last two have none at all.
SPLIT_SIDES = {
    "b1.7.3": ["b1.7.3-client", "b1.7.3-server"],
    "b1.8.1": ["b1.8.1-client", "b1.8.1-server"],
    "a1.2.6": ["a1.2.6-client"],
    "a1.1.2_01": ["a1.1.2_01-client"],
    "b1.6.6": ["b1.6.6-server"],
    "b1.3_01": ["b1.3_01-server"],
}
NO_INTERMEDIARY = {"inf-20100618", "c0.30_01c"}

FABRIC_LOADERS = [
    ("0.16.0", True),
    ("0.16.0-beta.1", True),  # a beta flagged stable: the flag is not what decides
    ("0.15.11", False),  # a release flagged unstable
    ("0.14.25", True),
]
QUILT_LOADERS = [
    ("0.27.0-beta.1", False),
    ("0.26.3", True),
    ("0.26.1", True),
]
# Loader versions that have launch JSONs (for every intermediary name in LAUNCH_NAMES).
FABRIC_WITH_JSON = ["0.16.0", "0.15.11"]
QUILT_WITH_JSON = ["0.27.0-beta.1", "0.26.3"]

VREL_VERSION = "0.3.1"

# Game versions with a vanilla launch JSON, version details and jars.
# style: "new" (arguments.game with rules, LWJGL 3) or "old" (minecraftArguments, LWJGL 2).
LAUNCH = {
    "1.20.1": dict(style="new", main="net.minecraft.client.main.Main", lwjgl="3.3.1",
                   lwjgl_host=VENDOR_LIBRARIES, lwjgl_artifact=True, server=True, java=17),
    "1.14 Pre-Release 5": dict(style="new", main="net.minecraft.client.main.Main", lwjgl="3.2.1",
                               lwjgl_host=VENDOR_LIBRARIES, lwjgl_artifact=True, server=True,
                               java=8),
    "1.2.5": dict(style="old", main="net.minecraft.launchwrapper.Launch", lwjgl="2.9.0",
                  lwjgl_host=VENDOR_LIBRARIES, lwjgl_artifact=True, server=True, java=8),
    "b1.7.3": dict(style="old", main="net.minecraft.launchwrapper.Launch", lwjgl="2.9.4",
                   lwjgl_host=RELEASES, lwjgl_artifact=True, server=False, java=8),
    "b1.6.6": dict(style="old", main="net.minecraft.launchwrapper.Launch", lwjgl="2.9.4",
                   lwjgl_host=RELEASES, lwjgl_artifact=True, server=True, java=8),
    "a1.2.6": dict(style="old", main="net.minecraft.client.Minecraft", lwjgl="2.9.0",
                   lwjgl_host=VENDOR_LIBRARIES, lwjgl_artifact=False, server=False, java=8),
}

# Extra libraries that the metadata server lists per intermediary name (absent: an empty list).
PROFILE_LIBRARIES = {
    "1.20.1": [("net.quorvexmc:quorvex-fixes:1.0.0", RELEASES)],
    "1.2.5": [("net.quorvexmc:legacy-lwjgl-fix:1.1.0", RELEASES),
              ("net.quorvexmc.libs:log-patch:2.0.1", RELEASES)],
}

FABRIC_COMMON = [
    ("net.fabricmc:tiny-mappings-parser:0.3.0+build.17", RELEASES),
    ("net.fabricmc:sponge-mixin:0.15.3+mixin.0.8.7", RELEASES),
]
QUILT_COMMON = [
    ("org.quiltmc:quilt-json5:1.0.4+final", RELEASES),
    ("net.fabricmc:sponge-mixin:0.15.3+mixin.0.8.7", RELEASES),
]
# Made by the build from Debian's jars, so that the embedded server launcher finds them.
LOG4J = [
    ("org.apache.logging.log4j:log4j-api:2.19.0", RELEASES),
    ("org.apache.logging.log4j:log4j-core:2.19.0", RELEASES),
]


def write(host, path, data):
    target = ROOT / host / path.lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    target.write_bytes(data)
    return data


def dump(value):
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


def jar(files):
    """A small deterministic jar: fixed dates and permissions, entries in the given order."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in files:
            info = zipfile.ZipInfo(name, date_time=(1980, 2, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            info.create_system = 3
            archive.writestr(info, content)
    return buffer.getvalue()


def manifest_text(attributes):
    lines = ["Manifest-Version: 1.0"] + [f"{k}: {v}" for k, v in attributes]
    return "\r\n".join(lines) + "\r\n\r\n"


def maven_path(name):
    group, artifact, version = name.split(":")[:3]
    return f"{group.replace('.', '/')}/{artifact}/{version}/{artifact}-{version}.jar"


def library_jar(name):
    return jar([("META-INF/MANIFEST.MF", manifest_text([])),
                (f"{name.split(':')[1]}.txt", f"fixture library {name}\n")])


def write_library(name):
    write(MAVEN, "/releases/" + maven_path(name), library_jar(name))


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def intermediary_names(version_id):
    if version_id in NO_INTERMEDIARY:
        return []
    return SPLIT_SIDES.get(version_id, [version_id])


def gen_segment(generation):
    return "" if generation is None else f"gen{generation}/"


def manifest_versions(generation):
    versions = [v for v in VERSIONS if generation != 1 or v[0] not in NOT_IN_GEN1]
    if generation == 3:
        versions = GEN3_ONLY + versions
    return versions


# Vanilla data ---------------------------------------------------------------------------------

def vendor_library(name, host=VENDOR_LIBRARIES, top_level_artifact=True):
    data = library_jar(name)
    path = maven_path(name)
    base = host.removeprefix("https://").rstrip("/")
    prefix = "/" + base.split("/", 1)[1] if "/" in base else ""
    write(base.split("/")[0], prefix + "/" + path, data)
    artifact = {"path": path, "sha1": sha1(data), "size": len(data), "url": host + path}
    entry = {"downloads": {"artifact": artifact}, "name": name}
    if top_level_artifact:
        entry["artifact"] = dict(artifact)
    return entry


def vanilla_launch_json(version_id, vtype, release_time, definition, client):
    lwjgl = definition["lwjgl"]
    libraries = [vendor_library("com.mojang:logging:1.1.1")]
    if definition["style"] == "new":
        libraries.append(vendor_library(f"org.lwjgl:lwjgl-glfw:{lwjgl}"))
    else:
        libraries.append(vendor_library("net.minecraft:launchwrapper:1.12"))
        libraries.append(vendor_library(f"org.lwjgl.lwjgl:lwjgl_util:{lwjgl}"))
    # The first library whose artifact is "lwjgl" is the one that names LWJGL's version.
    group = "org.lwjgl" if definition["style"] == "new" else "org.lwjgl.lwjgl"
    libraries.append(vendor_library(f"{group}:lwjgl:{lwjgl}", definition["lwjgl_host"],
                                    definition["lwjgl_artifact"]))
    libraries.append(vendor_library("org.ow2.asm:asm:9.6"))
    natives = vendor_library(f"{group}:lwjgl-platform:{lwjgl}")
    natives["rules"] = [{"action": "allow", "os": {"name": "linux"}}]
    libraries.append(natives)

    value = {
        "assetIndex": {"id": version_id, "sha1": sha1(version_id.encode()), "size": 1024,
                       "totalSize": 4096, "url": f"https://{VENDOR_META}/v1/packages/"
                       f"{sha1(version_id.encode())}/{version_id}.json"},
        "assets": version_id,
        "downloads": {"client": client["client"]},
        "id": version_id,
        "javaVersion": {"component": "jre-legacy" if definition["java"] == 8 else "java-runtime-gamma",
                        "majorVersion": definition["java"]},
        "libraries": libraries,
        "mainClass": definition["main"],
        "releaseTime": release_time,
        "time": release_time,
        "type": vtype,
    }
    if definition["style"] == "new":
        value["arguments"] = {
            "game": ["--username", "${auth_player_name}", "--version", "${version_name}",
                     "--gameDir", "${game_directory}",
                     {"rules": [{"action": "allow", "features": {"is_demo_user": True}}],
                      "value": "--demo"},
                     {"rules": [{"action": "allow", "features": {"has_custom_resolution": True}}],
                      "value": ["--width", "${resolution_width}", "--height",
                                "${resolution_height}"]}],
            "jvm": [{"rules": [{"action": "allow", "os": {"name": "osx"}}],
                     "value": ["-XstartOnFirstThread"]},
                    "-Djava.library.path=${natives_directory}", "-cp", "${classpath}"],
        }
        value["minimumLauncherVersion"] = 21
    else:
        value["minecraftArguments"] = ("${auth_player_name} ${auth_session} --gameDir "
                                       "${game_directory} --assetsDir ${game_assets} "
                                       "--tweakClass net.minecraft.launchwrapper.AlphaVanillaTweaker")
        value["minimumLauncherVersion"] = 7
    return value


def write_vanilla(version_id, vtype, release_time, definition):
    slug = version_id.replace(" ", "_")
    downloads = {}
    client = jar([("META-INF/MANIFEST.MF", manifest_text([])),
                  ("version.txt", f"client {version_id}\n")])
    client_sha = sha1(client)
    write(VENDOR_DATA, f"/v1/objects/{client_sha}/client.jar", client)
    downloads["client"] = {"sha1": client_sha, "size": len(client),
                           "url": f"https://{VENDOR_DATA}/v1/objects/{client_sha}/client.jar"}
    if definition["server"]:
        server = jar([("META-INF/MANIFEST.MF",
                       manifest_text([("Main-Class", "net.minecraft.bundler.Main")])),
                      ("version.txt", f"server {version_id}\n")])
        server_sha = sha1(server)
        write(VENDOR_DATA, f"/v1/objects/{server_sha}/server.jar", server)
        downloads["server"] = {"sha1": server_sha, "size": len(server),
                               "url": f"https://{VENDOR_DATA}/v1/objects/{server_sha}/server.jar"}

    launch = dump(vanilla_launch_json(version_id, vtype, release_time, definition, downloads))
    launch_path = f"/v1/packages/{sha1(launch.encode())}/{slug}.json"
    write(VENDOR_META, launch_path, launch)

    details = {"downloads": downloads, "normalizedVersion": normalized_version(version_id)}
    if version_id == "1.20.1":
        details["libraries"] = [{"name": "com.mojang:logging:1.1.1"}]
    elif version_id == "1.2.5":
        details["libraries"] = None
    details_text = dump(details)
    details_path = f"/v1/details/{sha1(details_text.encode())}/{slug}.json"
    write(VENDOR_META, details_path, details_text)
    return f"https://{VENDOR_META}{launch_path}", f"https://{VENDOR_META}{details_path}"


def normalized_version(version_id):
    if version_id.startswith("b"):
        return "1.0.0-beta." + version_id[1:].replace("_", ".")
    if version_id.startswith("a"):
        return "1.0.0-alpha." + version_id[1:].replace("_", ".")
    return version_id.replace(" Pre-Release ", "-pre")


def placeholder_urls(version_id):
    slug = version_id.replace(" ", "_")
    digest = sha1(version_id.encode())
    return (f"https://{VENDOR_META}/v1/packages/{digest}/{slug}.json",
            f"https://{VENDOR_META}/v1/details/{digest}/{slug}.json")


# Project data ---------------------------------------------------------------------------------

def write_manifests(urls):
    for generation in [None] + GENERATIONS:
        versions = manifest_versions(generation or STABLE_GENERATION)
        manifest = {
            "latest": {
                "release": next(v[0] for v in versions if v[1] == "release"),
                "snapshot": next(v[0] for v in versions if v[1] == "snapshot"),
                "old_beta": "b1.8.1", "old_alpha": "a1.2.6", "classic_server": "c1.10.1",
                "alpha_server": "0.2.8",
                "pending": next(v[0] for v in versions if v[1] == "pending"),
            },
            "versions": [{"id": vid, "type": vtype, "url": urls[vid][0], "time": time,
                          "releaseTime": time, "details": urls[vid][1]}
                         for vid, vtype, time in versions],
        }
        write(SITE, f"/mc-versions/{gen_segment(generation)}version_manifest.json", dump(manifest))


def write_meta():
    write(META, "/v3/versions/intermediary_generations",
          dump({"latestIntermediaryGeneration": LATEST_GENERATION,
                "stableIntermediaryGeneration": STABLE_GENERATION}))
    for generation in [None] + GENERATIONS:
        segment = "/v3/versions/" + gen_segment(generation)
        versions = manifest_versions(generation or STABLE_GENERATION)
        entries = []
        for vid, vtype, _ in versions:
            for name in intermediary_names(vid):
                entries.append({"version": name,
                                "maven": f"net.fabricmc:intermediary:{name}",
                                "stable": vtype == "release" or vtype.startswith("old_")})
        write(META, segment + "intermediary", dump(entries))
        for artifact, loaders in (("fabric-loader", FABRIC_LOADERS),
                                  ("quilt-loader", QUILT_LOADERS)):
            group = "net.fabricmc" if artifact == "fabric-loader" else "org.quiltmc"
            build = 300
            listed = []
            for version, stable in loaders:
                separator = "+build." if "+build." in version else "."
                listed.append({"separator": separator, "build": build,
                               "maven": f"{group}:{artifact}:{version}", "version": version,
                               "stable": stable})
                build -= 1
            write(META, f"{segment}{artifact}/index.json", dump(listed))
        # The instance installation asks under the game version's id, the others under the
        # intermediary name, so every one of both has a list.
        names = {vid for vid, _, _ in versions} | {e["version"] for e in entries}
        for name in sorted(names):
            libraries = [{"name": n, "url": u} for n, u in PROFILE_LIBRARIES.get(name, [])]
            write(META, f"{segment}libraries/{name}", dump(libraries))
        for name in (n for n in LAUNCH_NAMES if n in names):
            for loader in FABRIC_WITH_JSON:
                for side in ("profile", "server"):
                    write(META, f"{segment}fabric-loader/{name}/{loader}/{side}/json",
                          dump(fabric_launch_json(name, loader, side)))
            for loader in QUILT_WITH_JSON:
                for side in ("profile", "server"):
                    write(META, f"{segment}quilt-loader/{name}/{loader}/{side}/json",
                          dump(quilt_launch_json(name, loader, side)))


def library_list(names):
    return [{"name": name, "url": url} for name, url in names]


def fabric_launch_json(name, loader, side):
    libraries = library_list(FABRIC_COMMON + (LOG4J if side == "server" else []))
    libraries.append({"name": f"net.fabricmc:intermediary:{name}",
                      "url": "https://maven.fabricmc.net/"})
    libraries.append({"name": f"net.fabricmc:fabric-loader:{loader}", "url": RELEASES})
    return {
        "id": f"fabric-loader-{loader}-{name}",
        "inheritsFrom": name,
        "releaseTime": "2024-07-01T10:00:00+0000",
        "time": "2024-07-01T10:00:00+0000",
        "type": "release",
        "mainClass": ("net.fabricmc.loader.impl.launch.knot.KnotClient" if side == "profile"
                      else "net.fabricmc.loader.impl.launch.knot.KnotServer"),
        "arguments": {"game": [],
                      "jvm": (["-DFabricMcEmu= net.minecraft.client.main.Main "]
                              if side == "profile" else ["-Dquorvex.world.side=server"])},
        "libraries": libraries,
    }


def quilt_launch_json(name, loader, side):
    libraries = [{"name": f"org.quiltmc:hashed:{name}",
                  "url": "https://maven.quiltmc.org/repository/release/"}]
    libraries += library_list(QUILT_COMMON + (LOG4J if side == "server" else []))
    libraries.append({"name": f"org.quiltmc:quilt-loader:{loader}", "url": RELEASES})
    value = {
        "id": f"quilt-loader-{loader}-{name}",
        "inheritsFrom": name,
        "type": "release",
        "arguments": {"game": []},
        "libraries": libraries,
        "releaseTime": "2024-07-02T10:00:00+0000",
        "time": "2024-07-02T10:00:00+0000",
        "mainClass": ("org.quiltmc.loader.impl.launch.knot.KnotClient" if side == "profile"
                      else "org.quiltmc.loader.impl.launch.knot.KnotServer"),
    }
    if side == "server":
        value["launcherMainClass"] = "org.quiltmc.loader.impl.launch.server.QuiltServerLauncher"
    return value


def write_maven():
    write(MAVEN, "/api/maven/latest/version/releases/net/quorvexmc/vrel",
          dump({"isSnapshot": False, "version": VREL_VERSION}))
    names = {n for n, _ in FABRIC_COMMON + QUILT_COMMON}
    for entries in PROFILE_LIBRARIES.values():
        names |= {n for n, _ in entries}
    for name in LAUNCH_NAMES:
        names.add(f"net.quorvexmc:nivarol-intermediary:{name}")
    for name in sorted(names):
        write_library(name)


LAUNCH_NAMES = sorted({name for vid in LAUNCH for name in intermediary_names(vid)})


def main():
    if ROOT.exists():
        shutil.rmtree(ROOT)
    urls = {}
    for vid, vtype, time in VERSIONS + GEN3_ONLY:
        if vid in LAUNCH:
            urls[vid] = write_vanilla(vid, vtype, time, LAUNCH[vid])
        else:
            urls[vid] = placeholder_urls(vid)
    write_manifests(urls)
    write_meta()
    write_maven()


if __name__ == "__main__":
    main()
