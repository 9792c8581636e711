package com.example.client;

import com.kelvra.voskar.Platform;
import com.kelvra.voskar.Quimbar;
import org.osgi.framework.BundleActivator;
import org.osgi.framework.BundleContext;

/** A bundle that uses the libraries, as an OSGi application's own bundle does: when it starts. */
public final class Activator implements BundleActivator {
    @Override
    public void start(BundleContext context) {
        String serial = Quimbar.getQuimbar();
        System.out.println("client: sizeof(0)=" + Platform.sizeof(0) + " serial=\"" + serial + "\"");
    }

    @Override
    public void stop(BundleContext context) {}
}
