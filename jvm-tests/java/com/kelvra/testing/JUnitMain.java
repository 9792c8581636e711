package com.kelvra.testing;

import static org.junit.platform.engine.discovery.DiscoverySelectors.selectClass;
import static org.junit.platform.engine.discovery.DiscoverySelectors.selectClasspathRoots;

import java.io.PrintStream;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Optional;
import org.junit.platform.engine.DiscoverySelector;
import org.junit.platform.engine.TestExecutionResult;
import org.junit.platform.engine.discovery.ClassNameFilter;
import org.junit.platform.launcher.TestExecutionListener;
import org.junit.platform.launcher.TestIdentifier;
import org.junit.platform.launcher.TestPlan;
import org.junit.platform.launcher.core.LauncherDiscoveryRequestBuilder;
import org.junit.platform.launcher.core.LauncherFactory;

/**
 * Runs the JUnit tests of the classes named, or of every test class in the folders, through
 * JUnit's launcher as its console launcher does, with the same class names taken for tests; but
 * without the console's option parsing and reports, which cost an emulated JVM more CPU than
 * most tests do. Prints each container as it starts and each test as it ends, the trace of each
 * failure, and the counts. Exits with 0 when every test and container passed, 1 when any
 * failed, and 2 when there was no test to run or the arguments were wrong.
 *
 * <p>usage: JUnitMain (--select-class CLASS | --scan-classpath FOLDER)...
 */
public final class JUnitMain {
    static final int PASSED = 0;
    static final int FAILED = 1;
    static final int NOTHING_RUN = 2;
    private static final String USAGE =
            "usage: JUnitMain (--select-class CLASS | --scan-classpath FOLDER)...";

    private JUnitMain() {}

    public static void main(String[] args) {
        List<DiscoverySelector> selectors = new ArrayList<>();
        for (int i = 0; i < args.length; i += 2) {
            String option = args[i];
            if (i + 1 == args.length) {
                fail(option + " names nothing");
            } else if (option.equals("--select-class")) {
                selectors.add(selectClass(args[i + 1]));
            } else if (option.equals("--scan-classpath")) {
                selectors.addAll(selectClasspathRoots(Collections.singleton(Paths.get(args[i + 1]))));
            } else {
                fail("unknown option " + option);
            }
        }
        if (args.length == 0) {
            fail("no class or folder given");
        }
        Report report = new Report(System.out);
        LauncherFactory.create().execute(LauncherDiscoveryRequestBuilder.request()
                .selectors(selectors)
                .filters(ClassNameFilter.includeClassNamePatterns(ClassNameFilter.STANDARD_INCLUDE_PATTERN))
                .build(), report);
        System.out.flush();
        System.exit(report.exitCode());
    }

    private static void fail(String why) {
        System.err.println("JUnitMain: " + why + "\n" + USAGE);
        System.exit(NOTHING_RUN);
    }

    /** What the run printed and counted, as it went. */
    static final class Report implements TestExecutionListener {
        private final PrintStream out;
        private TestPlan plan;
        private long found;
        private long succeeded;
        private long failed;
        private long aborted;
        private long skipped;
        private long containersFailed;

        Report(PrintStream out) {
            this.out = out;
        }

        @Override
        public void testPlanExecutionStarted(TestPlan testPlan) {
            plan = testPlan;
            found = testPlan.countTestIdentifiers(TestIdentifier::isTest);
        }

        @Override
        public void dynamicTestRegistered(TestIdentifier identifier) {
            if (identifier.isTest()) {
                found++;
            }
        }

        @Override
        public void executionStarted(TestIdentifier identifier) {
            if (identifier.isContainer() && depth(identifier) > 0) {
                out.println(indent(identifier) + identifier.getDisplayName());
            }
        }

        @Override
        public void executionSkipped(TestIdentifier identifier, String reason) {
            skipped += identifier.isTest() ? 1 : plan.getDescendants(identifier).stream()
                    .filter(TestIdentifier::isTest).count();
            out.println(indent(identifier) + identifier.getDisplayName() + " SKIPPED: " + reason);
        }

        @Override
        public void executionFinished(TestIdentifier identifier, TestExecutionResult result) {
            TestExecutionResult.Status status = result.getStatus();
            if (identifier.isTest()) {
                if (status == TestExecutionResult.Status.SUCCESSFUL) {
                    succeeded++;
                } else if (status == TestExecutionResult.Status.ABORTED) {
                    aborted++;
                } else {
                    failed++;
                }
            } else if (status == TestExecutionResult.Status.SUCCESSFUL) {
                return;
            } else if (status == TestExecutionResult.Status.FAILED) {
                containersFailed++;
            }
            String line = indent(identifier) + identifier.getDisplayName()
                    + (identifier.isTest() ? " " : " (container) ") + status;
            Optional<Throwable> thrown = result.getThrowable();
            if (status == TestExecutionResult.Status.ABORTED) {
                // An assumption that does not hold here: its message says which.
                out.println(line + thrown.map(why -> ": " + why.getMessage()).orElse(""));
            } else if (status == TestExecutionResult.Status.FAILED) {
                out.println(line + " (" + identifier.getUniqueId() + ")");
                thrown.ifPresent(why -> why.printStackTrace(out));
            } else {
                out.println(line);
            }
        }

        @Override
        public void testPlanExecutionFinished(TestPlan testPlan) {
            out.printf("%d tests found: %d successful, %d failed, %d aborted, %d skipped;"
                    + " %d containers failed%n", found, succeeded, failed, aborted, skipped,
                    containersFailed);
            if (found == 0) {
                out.println("No test found");
            }
        }

        int exitCode() {
            if (failed > 0 || containersFailed > 0) {
                return FAILED;
            }
            return found == 0 ? NOTHING_RUN : PASSED;
        }

        private int depth(TestIdentifier identifier) {
            int depth = 0;
            for (Optional<TestIdentifier> parent = plan.getParent(identifier); parent.isPresent();
                    parent = plan.getParent(parent.get())) {
                depth++;
            }
            return depth;
        }

        private String indent(TestIdentifier identifier) {
            return String.join("", Collections.nCopies(Math.max(0, depth(identifier) - 1), "  "));
        }
    }
}
