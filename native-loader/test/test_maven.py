"""Runs the README's Maven steps as written, with Debian's Maven and plugins, offline: installs the
release files with the test jar, builds a project that depends on it, runs a class of it on
the class path Maven gives, fetches the sources and javadoc by classifier and the bill of
materials by its coordinates, and deploys every file to a repository in a folder.

usage: test_maven.py README DIST TEST_JAR VERSION JAVA=GRANT...
The class runs on each JAVA given, started with GRANT, its grant of native access (none where
empty).
"""

import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

DEBIAN_REPOSITORY = "/usr/share/maven-repo"
# What the steps run, and the package that has it.
PLUGINS = {
    "maven-install-plugin": "libmaven-install-plugin-java",
    "maven-resources-plugin": "libmaven-resources-plugin-java",
    "maven-compiler-plugin": "libmaven-compiler-plugin-java",
    "maven-dependency-plugin": "libmaven-dependency-plugin-java",
    "maven-jar-plugin": "libmaven-jar-plugin-java",
    "maven-surefire-plugin": "libsurefire-java",
    "maven-deploy-plugin": "libmaven-deploy-plugin-java",
}
# What the release gives a Maven repository beside the jar, by the suffix of its file name.
BESIDE_THE_JAR = (".pom", "-sources.jar", "-javadoc.jar", "-cyclonedx.json")
SETTINGS = f"""<settings>
  <mirrors>
    <mirror>
      <id>debian</id>
      <mirrorOf>*</mirrorOf>
      <url>file://{DEBIAN_REPOSITORY}</url>
    </mirror>
  </mirrors>
</settings>
"""
CONSUMER_POM = """<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <groupId>com.example</groupId>
  <artifactId>consumer</artifactId>
  <version>1</version>
  <properties>
    <maven.compiler.source>8</maven.compiler.source>
    <maven.compiler.target>8</maven.compiler.target>
    <project.build.sourceEncoding>UTF-8</project.build.sourceEncoding>
  </properties>
  <dependencies>
{dependency}
  </dependencies>
{build}</project>
"""
# Where the README's deploy step runs: Maven 3.9 binds a maven-deploy-plugin that Debian 13
# relocates to none of its own, so the project there names Debian's, as an offline build does.
DEPLOYER_POM = """<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <groupId>com.example</groupId>
  <artifactId>deployer</artifactId>
  <version>1</version>
  <packaging>pom</packaging>
{build}</project>
"""
# A project's plugin management that names the version of a plugin Debian packages.
DEBIAN_PLUGIN = """  <build>
    <pluginManagement>
      <plugins>
        <plugin>
          <groupId>org.apache.maven.plugins</groupId>
          <artifactId>{plugin}</artifactId>
          <version>{version}</version>
        </plugin>
      </plugins>
    </pluginManagement>
  </build>
"""
CONSUMER_MAIN = """package com.example;

public final class Main {
    public static void main(String[] args) {
        System.out.println("sizeof(0)=" + com.kelvra.voskar.Platform.sizeof(0));
    }
}
"""


def debian_plugin_version(plugin):
    """The version of a plugin that Debian packages, the one of its folders with a jar. From
    Maven 3.9 on, the super POM names no version of the dependency plugin, and Debian's
    repository has no metadata that Maven could find one in: the consumer's POM names it, as a
    project built offline does."""
    folder = f"{DEBIAN_REPOSITORY}/org/apache/maven/plugins/{plugin}"
    versions = [version for version in sorted(os.listdir(folder))
                if os.path.isfile(f"{folder}/{version}/{plugin}-{version}.jar")]
    if len(versions) != 1:
        raise AssertionError(f"{folder} holds {len(versions)} versions of {plugin} with a jar, not one")
    return versions[0]


def debian_plugin(plugin):
    """The build section of a project that names Debian's version of the plugin."""
    return DEBIAN_PLUGIN.format(plugin=plugin, version=debian_plugin_version(plugin))


def block(readme, language, holding):
    """The README's one fenced block in the language that holds the text."""
    found = [b for b in re.findall(rf"^```{language}\n(.*?)^```$", readme, re.S | re.M) if holding in b]
    if len(found) != 1:
        raise AssertionError(f"the README has {len(found)} ```{language} blocks with {holding!r}, not one")
    return found[0]


class MavenTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("mvn") is None:
            raise AssertionError("mvn is missing: apt-get install maven")
        for plugin, package in PLUGINS.items():
            if not os.path.isdir(f"{DEBIAN_REPOSITORY}/org/apache/maven/plugins/{plugin}"):
                raise AssertionError(f"Debian's {plugin} is missing: apt-get install {package}")
        self.work = tempfile.mkdtemp(prefix="kelvra-maven-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.repository = os.path.join(self.work, "repository")
        # Maven reads its options from .mvn/ in the folder it runs in or above: the README's
        # commands run unchanged.
        os.mkdir(os.path.join(self.work, ".mvn"))
        with open(os.path.join(self.work, "settings.xml"), "w") as settings:
            settings.write(SETTINGS)
        with open(os.path.join(self.work, ".mvn", "maven.config"), "w") as config:
            config.write(f"--batch-mode\n--settings={self.work}/settings.xml\n"
                         f"-Dmaven.repo.local={self.repository}\n")
        # Maven's JVM lives for seconds: the client compiler alone and the serial collector cost
        # it less CPU than the defaults' background threads do.
        with open(os.path.join(self.work, ".mvn", "jvm.config"), "w") as config:
            config.write("-XX:TieredStopAtLevel=1 -XX:+UseSerialGC\n")
        with open(readme_path) as readme:
            self.readme = readme.read()

    def run_steps(self, steps, folder, **variables):
        run = subprocess.run(["sh", "-ec", steps], cwd=folder, capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, env=dict(os.environ, MAVEN_OPTS="", **variables))
        self.assertEqual(0, run.returncode, f"{steps}\n{run.stdout}{run.stderr}")
        return run.stdout

    def test_the_readmes_steps_install_depend_run_and_fetch_the_sources_and_javadoc(self):
        install = block(self.readme, "sh", "mvn install:install-file")
        dependency = block(self.readme, "xml", "<artifactId>kelvra-native</artifactId>")
        fetch = block(self.readme, "sh", "mvn dependency:sources")
        for text in (install, dependency):
            self.assertIn(version, text, "the README's Maven steps name another version")

        # The release's files, with the test jar, which also holds the Linux library.
        dist = os.path.join(self.work, "dist")
        os.mkdir(dist)
        name = f"kelvra-native-{version}"
        shutil.copy(test_jar, os.path.join(dist, f"{name}.jar"))
        for suffix in BESIDE_THE_JAR:
            shutil.copy(os.path.join(dist_path, name + suffix), dist)
        self.run_steps(install, self.work)
        installed = os.path.join(self.repository, "com/kelvra/kelvra-native", version)
        self.assert_same_files(dist, installed, name)

        consumer = os.path.join(self.work, "consumer")
        sources = os.path.join(consumer, "src/main/java/com/example")
        os.makedirs(sources)
        with open(os.path.join(consumer, "pom.xml"), "w") as pom:
            pom.write(CONSUMER_POM.format(dependency=dependency,
                                          build=debian_plugin("maven-dependency-plugin")))
        with open(os.path.join(sources, "Main.java"), "w") as main:
            main.write(CONSUMER_MAIN)
        self.run_steps("mvn compile dependency:build-classpath -Dmdep.outputFile=classpath.txt", consumer)
        with open(os.path.join(consumer, "classpath.txt")) as listed:
            classpath = listed.read().strip()
        self.assertEqual(os.path.join(installed, f"{name}.jar"), classpath)
        for java, grant in javas:
            with self.subTest(java=java):
                home = tempfile.mkdtemp(dir=self.work)
                run = subprocess.run([java, *grant, f"-Duser.home={home}",
                                      f"-Djava.library.path={home}",
                                      "-cp", os.path.join(consumer, "target/classes") + ":" + classpath,
                                      "com.example.Main"],
                                     capture_output=True, text=True, stdin=subprocess.DEVNULL)
                self.assertEqual((0, "sizeof(0)=8\n", ""), (run.returncode, run.stdout, run.stderr))
                self.assertTrue(os.path.isdir(os.path.join(home, ".cache/kelvra-native")),
                                "the library came from the jar")

        fetched = self.run_steps(fetch, consumer)
        for classifier in ("sources", "javadoc"):
            self.assertIn(f"com.kelvra:kelvra-native:jar:{classifier}:{version}", fetched)
        self.run_steps(block(self.readme, "sh", ":json:cyclonedx"), consumer)
        self.assertTrue(filecmp.cmp(os.path.join(dist, f"{name}-cyclonedx.json"),
                                    os.path.join(consumer, f"{name}-cyclonedx.json"), shallow=False),
                        "the bill of materials resolved by its coordinates")

        # The README's deploy step, into a repository in a folder, as a file: URL.
        deploy = block(self.readme, "sh", "mvn deploy:deploy-file")
        self.assertIn(version, deploy, "the README's deploy step names another version")
        deployed = os.path.join(self.work, "deployed")
        deployer = os.path.join(self.work, "deployer")
        os.mkdir(deployer)
        os.symlink(dist, os.path.join(deployer, "dist"))
        with open(os.path.join(deployer, "pom.xml"), "w") as pom:
            pom.write(DEPLOYER_POM.format(build=debian_plugin("maven-deploy-plugin")))
        self.run_steps(deploy, deployer, REPOSITORY_URL=f"file://{deployed}", REPOSITORY_ID="deployed")
        self.assert_same_files(dist, os.path.join(deployed, "com/kelvra/kelvra-native", version), name)

    def assert_same_files(self, dist, folder, name):
        """A repository's folder of the version holds each file of the release with its bytes."""
        for suffix in (".jar", *BESIDE_THE_JAR):
            with self.subTest(folder=folder, file=name + suffix):
                self.assertTrue(filecmp.cmp(os.path.join(dist, name + suffix),
                                            os.path.join(folder, name + suffix), shallow=False))


if __name__ == "__main__":
    if len(sys.argv) < 6:
        raise SystemExit("usage: test_maven.py README DIST TEST_JAR VERSION JAVA=GRANT...")
    readme_path, dist_path, test_jar, version = sys.argv[1:5]
    # Each JDK with the grant of native access it takes, empty for one that knows no such option.
    javas = []
    for given in sys.argv[5:]:
        java, separator, grant = given.partition("=")
        if not separator:
            raise SystemExit(f"test_maven.py: not JAVA=GRANT: {given}")
        javas.append((java, grant.split()))
    unittest.main(argv=sys.argv[:1], verbosity=2)
