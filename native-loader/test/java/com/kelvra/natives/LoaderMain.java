package com.kelvra.natives;

import com.kelvra.voskar.Platform;

/** A child JVM's side of NativeLoaderTest: loads voskar through its class, as an application does. */
final class LoaderMain {
    private LoaderMain() {}

    public static void main(String[] args) {
        System.out.println("sizeof(2)=" + Platform.sizeof(2));
    }
}
