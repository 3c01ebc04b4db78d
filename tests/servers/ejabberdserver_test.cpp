// The ejabberd fixture itself: servers side by side on their own ports and nodes, users
// registered in one go, ejabberdctl against the right node, nothing left running after Stop.
#include "ejabberdserver.h"

#include <gtest/gtest.h>
#include <signal.h>

TEST(EjabberdServerTest, TwoServersRunSideBySideWithTheirOwnUsersAndStopCompletely) {
    EjabberdServer first, second;
    std::string error;
    ASSERT_TRUE(first.Start(&error)) << error;
    ASSERT_TRUE(second.Start(&error)) << error;
    EXPECT_NE(first.ClientPort(), second.ClientPort());
    EXPECT_EQ("localhost", first.Host());
    EXPECT_EQ("localhost:" + std::to_string(first.ClientPort()), first.HostWithPort());

    ASSERT_TRUE(first.RegisterUsers({"anna", "bo", "carl"}, "pw", &error)) << error;
    EXPECT_FALSE(first.RegisterUser("anna", "pw", &error)) << "a second registration of one name";
    std::string users;
    ASSERT_TRUE(first.Ctl({"registered_users", "localhost"}, &error, &users)) << error;
    EXPECT_EQ("anna\nbo\ncarl\n", users);
    ASSERT_TRUE(second.Ctl({"registered_users", "localhost"}, &error, &users)) << error;
    EXPECT_EQ("", users);
    EXPECT_FALSE(first.Ctl({"no_such_command"}, &error));

    first.Stop();
    EXPECT_FALSE(first.Running());
    ASSERT_TRUE(second.RegisterUser("dora", "pw", &error)) << error;
}
