package com.kelvra.check;

import com.kelvra.voskar.Platform;

/** Loads voskar through the module's class, as a modular application does. */
public final class Main {
    private Main() {}

    public static void main(String[] args) {
        System.out.println("sizeof(2)=" + Platform.sizeof(2));
    }
}
